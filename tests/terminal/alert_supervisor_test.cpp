/*
 * Checks how device rows are mapped to stream endpoints and how the supervisor opens streams for
 * them. The endpoint key combines protocol, address and port, and rows that share it share one
 * stream. The supervisor test changes rows while the supervisor is running and expects its later
 * passes to pick up the change.
 */
#include <gtest/gtest.h>

#include "fakes/fake_alert_stream.h"
#include "hikvision/alert_stream.h"
#include "terminal/terminal_fixture.h"
#include "util/thread.h"

namespace palvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(StreamEndpointTest, HttpsTerminalsStreamFromTheirHttpsPort) {
  hikvision::StreamDevice device;
  device.protocol = "HTTPS";
  device.ip_address = "127.0.0.1";
  device.http_port = 80;
  device.https_port = 443;
  EXPECT_EQ(hikvision::stream_port(device), 443);
  EXPECT_EQ(hikvision::stream_endpoint_key(device), "HTTPS://127.0.0.1:443");
  // Letter case is ignored when the port is chosen, but a leading space is not: " https" gets
  // http_port 80. The key keeps the protocol text as saved.
  device.protocol = " https";
  EXPECT_EQ(hikvision::stream_endpoint_key(device), " https://127.0.0.1:80");
}

class AlertSupervisorTest : public TerminalTest {
 protected:
  ~AlertSupervisorTest() override {
    // The supervisor runs for the life of the process; without active
    // terminals its streams end.
    desk.exec("UPDATE devices SET is_active = 0");
    stream.drop();
    later_stream.drop();
  }

  FakeAlertStream stream{terminal};
  FakeTerminal later_terminal;
  FakeAlertStream later_stream{later_terminal};
};

TEST_F(AlertSupervisorTest, OneStreamPerEndpointAndOnlyWithAPassword) {
  // This row and the fixture's own name the same terminal and must share one stream.
  const int64_t twin = desk.add_device("127.0.0.1");
  connect(twin, terminal);
  const int64_t later = desk.add_device("127.0.0.1");
  connect(later, later_terminal);
  desk.exec("UPDATE devices SET encrypted_password = NULL WHERE id = " + std::to_string(later));

  hikvision::AlertStreamTimings timings;
  // At 50 ms a pass, the 500 ms wait at the end spans about ten passes.
  timings.supervisor_pass = 50ms;
  timings.reconnect_delay = 20ms;
  ASSERT_TRUE(util::spawn_named_thread("palvex-alert-streams",
                                       [state = desk.state(), timings] { hikvision::supervise_alert_streams(state, timings); }));
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  EXPECT_EQ(later_stream.connections(), 0);

  connect(later, later_terminal);  // the password is saved now
  ASSERT_TRUE(later_stream.wait_for_connections(1, 20s));
  // Many passes later the shared endpoint still has one stream.
  EXPECT_FALSE(stream.wait_for_connections(2, 500ms));
}

}  // namespace
}  // namespace palvex::testing
