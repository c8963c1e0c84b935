// The desk's event road in a benchmark, wired as start-up wires it: the
// durable inbox in the data folder, the recorder behind it and the real
// listener on a loopback port. Stops and joins when it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app_state.h"
#include "db/event_inbox.h"
#include "hikvision/event_recorder.h"
#include "hikvision/listen.h"

namespace palvex::bench {

class DeskListener {
 public:
  // Null, after saying why on standard error, when the inbox cannot be
  // opened or the listener cannot bind.
  static std::unique_ptr<DeskListener> start(const SharedState& state, const std::filesystem::path& data_dir) {
    auto inbox = db::EventInbox::open(data_dir / db::kEventInboxFileName);
    if (!inbox.ok()) {
      std::fprintf(stderr, "inbox could not be opened: %s\n", inbox.error().detail.c_str());
      return nullptr;
    }
    auto listener = hikvision::EventListener::bind("127.0.0.1", 0);
    if (!listener.ok()) {
      std::fprintf(stderr, "listener could not bind: %s\n", listener.error().detail.c_str());
      return nullptr;
    }
    state->event_inbox = std::move(*inbox);
    return std::unique_ptr<DeskListener>(new DeskListener(state, std::move(*listener)));
  }

  uint16_t port() const { return listener_->port(); }

  ~DeskListener() {
    listener_->stop();
    serving_.join();
    recorder_stop_ = true;
    recorder_.join();
  }

 private:
  DeskListener(const SharedState& state, hikvision::EventListener listener) : listener_(std::move(listener)) {
    recorder_ = std::thread([this, state] { hikvision::run_event_recorder(state, &recorder_stop_); });
    serving_ = std::thread([this, state] { listener_->serve(state); });
  }

  std::optional<hikvision::EventListener> listener_;
  std::atomic<bool> recorder_stop_{false};
  std::thread recorder_;
  std::thread serving_;
};

}  // namespace palvex::bench
