#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_alert_stream.h"
#include "fakes/fake_terminal_persons.h"
#include "hikvision/alert_stream.h"
#include "terminal/terminal_fixture.h"

namespace palvex::testing {
namespace {

using namespace std::chrono_literals;

class AlertStreamTest : public TerminalTest {
 protected:
  AlertStreamTest() {
    timings.idle_limit = 1500ms;
    timings.connect_limit = 2000ms;
    timings.reconnect_delay = 20ms;
    // Saved twice at the same address: events still belong to the stream's own row.
    connect(streamed, terminal);
  }
  ~AlertStreamTest() override { stop_stream(); }

  void start_stream() {
    runner = std::thread([this] {
      hikvision::run_alert_stream(desk.state(), streamed, timings, &stop);
      finished = true;
    });
  }
  void stop_stream() {
    stop = true;
    stream.drop();
    if (runner.joinable()) runner.join();
  }

  std::string scan(int64_t serial, const std::string& employee_no) {
    EventSpec spec;
    spec.serial = serial;
    spec.employee_no = employee_no;
    spec.time = "2026-03-14T09:0" + std::to_string(serial % 10) + ":00+02:00";
    return alert_json_part(event_notification(spec));
  }

  int64_t recorded(const std::string& where) {
    return desk.count("SELECT COUNT(*) FROM attendance_events WHERE " + where);
  }

  int64_t streamed = desk.add_device("127.0.0.1");
  FakeAlertStream stream{terminal, FakeAlertStream::Options{100ms, 7}};
  FakePersonStore persons{terminal};
  hikvision::AlertStreamTimings timings;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread runner;
};

TEST_F(AlertStreamTest, PicturesAndHeartbeatsNeverHideOrFakeAnEvent) {
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  stream.send(alert_picture_part(jpeg_like_blob()) + scan(1, "17") + alert_heartbeat_part());
  stream.send(alert_picture_part(jpeg_like_blob()));
  stream.send(scan(2, "18"));
  ASSERT_TRUE(eventually([&] { return recorded("1 = 1") >= 2; }));
  EXPECT_EQ(recorded("hikvision_employee_no IN ('17', '18') AND device_id = " + std::to_string(streamed)), 2);
  EXPECT_EQ(recorded("hikvision_employee_no IN ('998', '999')"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE device_id = " + std::to_string(door)), 0);
}

TEST_F(AlertStreamTest, ReconnectsAfterADropAndRegistersAgain) {
  LogCapture captured;
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  stream.drop();
  ASSERT_TRUE(stream.wait_for_connections(2, 20s));
  stream.send(scan(3, "17"));
  ASSERT_TRUE(eventually([&] { return recorded("device_id = " + std::to_string(streamed)) == 1; }));
  EXPECT_TRUE(captured.contains("alert stream disconnected"));
  EXPECT_TRUE(captured.contains("alert stream closed"));
  EXPECT_GE(answered("PUT", "/ISAPI/Event/notification/httpHosts/1"), 2u);
  EXPECT_GE(answered("GET", "/ISAPI/Event/notification/alertStream"), 2u);
}

TEST_F(AlertStreamTest, ASilentStreamIsDroppedAfterTheIdleLimit) {
  LogCapture captured;
  stream.set_silent(true);
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(2, 20s));
  EXPECT_TRUE(captured.contains("timed out"));
}

TEST_F(AlertStreamTest, EndsOnceTheTerminalIsDeactivated) {
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  desk.exec("UPDATE devices SET is_active = 0 WHERE id = " + std::to_string(streamed));
  stream.drop();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(stream.connections(), 1);
}

TEST_F(AlertStreamTest, FollowsAChangedPasswordOnTheNextAttempt) {
  LogCapture captured;
  FakeAuth auth = terminal.auth();
  auth.password = "Changed-Pass2";
  terminal.set_auth(auth);
  start_stream();
  ASSERT_TRUE(eventually([&] { return captured.contains("HTTP 401"); }));
  connect(streamed, terminal);
  EXPECT_TRUE(stream.wait_for_connections(1, 20s));
}

TEST_F(AlertStreamTest, BasicOnlyChallengeIsRefused) {
  LogCapture captured;
  FakeAuth auth = terminal.auth();
  auth.mode = FakeAuth::Mode::BasicOnly;
  terminal.set_auth(auth);
  start_stream();
  ASSERT_TRUE(eventually(
      [&] { return captured.contains("The terminal did not offer digest authentication for the alert stream."); }));
  EXPECT_EQ(stream.connections(), 0);
}

}  // namespace
}  // namespace palvex::testing
