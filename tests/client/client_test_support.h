// A fake terminal on loopback and a connection to it with short time-outs.
#pragma once

#include <gtest/gtest.h>

#include "fakes/fake_terminal.h"
#include "hikvision/client.h"

namespace palvex::hikvision {

inline DeviceConnection loopback_connection(uint16_t port, std::string_view password = "Terminal-Pass1") {
  auto connection = device_connection("http", "127.0.0.1", port, "admin", password);
  EXPECT_TRUE(connection.ok());
  // EXPECT does not stop the function, so a refused connection falls back to a default one instead
  // of being dereferenced.
  DeviceConnection result = connection.ok() ? *connection : DeviceConnection{};
  // Shorter than the normal 12 and 5 seconds, so a test on a silent socket ends soon.
  result.limits.whole_request = std::chrono::milliseconds(4000);
  result.limits.connect = std::chrono::milliseconds(2000);
  return result;
}

class FakeTerminalTest : public ::testing::Test {
 protected:
  testing::FakeTerminal fake;
  // Members are built in declaration order, so fake must stay above this line: its port is read
  // here.
  DeviceConnection connection = loopback_connection(fake.port());
};

}  // namespace palvex::hikvision
