// Where the sync layer hands its page events (the "sync-status" event): in
// the running desk start-up wires it to the window; unwired, an event is
// dropped. Copyable; safe to use from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "util/result.h"

namespace palvex::sync {

class PageEvents {
 public:
  using Emit = std::function<Status(const std::string& event, const std::string& payload_json)>;

  PageEvents() = default;
  explicit PageEvents(Emit emit) : emit_(std::move(emit)) {}

  // Emits a named event with a JSON payload; never waits on the window's
  // thread.
  Status emit(const std::string& event, const std::string& payload_json) const {
    return emit_ ? emit_(event, payload_json) : ok_status();
  }

 private:
  Emit emit_;
};

}  // namespace palvex::sync
