// A listener on 127.0.0.1 with a free port, serving a desk whose terminal
// is 127.0.0.1, for the tests that talk to it over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fakes/event_desk.h"
#include "fakes/loopback_client.h"
#include "hikvision/listen.h"

namespace palvex::testing {

class ListenerTest : public ::testing::Test {
 protected:
  // Generous by default, so that a listener that waited for a time-out
  // instead of reading the framing would be seen failing.
  static hikvision::ListenerLimits patient_limits() {
    hikvision::ListenerLimits limits;
    limits.io_timeout = std::chrono::seconds(60);
    limits.quiet_gap = std::chrono::seconds(60);
    limits.connection_deadline = std::chrono::seconds(60);
    return limits;
  }

  void SetUp() override { start(patient_limits()); }

  void start(const hikvision::ListenerLimits& limits) {
    Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0, limits);
    ASSERT_TRUE(bound.ok()) << bound.error().detail;
    listener_.emplace(std::move(bound).value());
    server_ = std::thread([this] { listener_->serve(desk.state()); });
  }

  void stop() {
    if (!listener_) return;
    listener_->stop();
    server_.join();
    listener_.reset();
  }

  void TearDown() override { stop(); }

  uint16_t port() const { return listener_->port(); }
  int64_t visits() { return desk.count("SELECT COUNT(*) FROM attendance_events"); }

  EventDesk desk;
  int64_t door = desk.add_device("127.0.0.1");
  std::optional<hikvision::EventListener> listener_;
  std::thread server_;
};

}  // namespace palvex::testing
