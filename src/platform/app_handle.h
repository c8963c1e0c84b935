// The shell's application handle as the worker threads see it: enough to
// emit page events. Copyable; safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace palvex::platform {

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(void* gtk_application) : app_(gtk_application) {}
  // Emits a named event with a JSON payload to every window; never waits on
  // the window's thread.
  Status emit(const std::string& event, const std::string& payload_json) const;
  void* gtk_application() const { return app_; }

 private:
  void* app_ = nullptr;
};

}  // namespace palvex::platform
