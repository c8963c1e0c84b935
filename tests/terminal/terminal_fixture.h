// A desk wired to one fake terminal on loopback: the terminal row carries
// the fake's port and the sealed password the fake's Digest check expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fakes/event_desk.h"
#include "fakes/fake_terminal.h"
#include "secure_storage/sealed_secret.h"
#include "support/test_support.h"

namespace palvex::testing {

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() { connect(door, terminal); }

  // Points a terminal row at a fake terminal, with the fake's credentials.
  void connect(int64_t device_id, FakeTerminal& fake) {
    Result<std::string> sealed = secure_storage::encrypt_secret(desk.state()->data_key, fake.auth().password);
    ASSERT_TRUE(sealed.ok());
    auto conn = desk.state()->db_conn.lock();
    Status updated = conn->execute(
        "UPDATE devices SET protocol = 'http', http_port = ?1, username = ?2, encrypted_password = ?3 WHERE id = ?4",
        static_cast<int64_t>(fake.port()), fake.auth().username, *sealed, device_id);
    ASSERT_TRUE(updated.ok()) << updated.error().detail;
  }

  // Requests that passed the Digest check (each also had its 401 first).
  size_t answered(std::string_view method, std::string_view path) {
    size_t count = 0;
    for (const FakeRequest& request : terminal.requests_to(method, path)) count += request.authenticated ? 1 : 0;
    return count;
  }

  std::string device_text(const std::string& column) {
    return desk.text("SELECT " + column + " FROM devices WHERE id = " + std::to_string(door));
  }

  EventDesk desk;
  FakeTerminal terminal;
  int64_t door = desk.add_device("127.0.0.1");
};

// Waits for a condition that another thread makes true; false after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace palvex::testing
