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
    EventFields fields;
    fields.serial = serial;
    fields.employee_no = employee_no;
    fields.time = "2026-03-14T09:0" + std::to_string(serial % 10) + ":00+02:00";
    return alert_json_part(event_notification(fields));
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

TEST_F(AlertStreamTest, APasswordThatCannotBeOpenedGetsNoStreamAndNoWarning) {
  LogCapture captured;
  desk.exec("UPDATE devices SET encrypted_password = 'not-a-sealed-secret' WHERE id = " + std::to_string(streamed));
  start_stream();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_FALSE(captured.contains("alert stream disconnected"));
  EXPECT_EQ(stream.connections(), 0);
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

namespace palvex::testing {
namespace {

using namespace std::chrono_literals;

// An https terminal: the first stream records the certificate's key; a
// terminal that later shows another key gets no stream.
TEST(AlertStreamTlsTest, PinsTheFirstCertificateAndRefusesAnother) {
  TempDir dir;
  EventDesk desk;
  const int64_t door = desk.add_device("127.0.0.1");
  auto serve_with = [&](const std::string& name, uint16_t port) {
    TestCertificate certificate = make_self_signed_certificate(dir.path(), name);
    FakeTerminal::Options options;
    options.port = port;
    options.tls_certificate = certificate.certificate;
    options.tls_private_key = certificate.private_key;
    return std::make_unique<FakeTerminal>(options);
  };
  auto terminal = serve_with("terminal-a", 0);
  auto stream = std::make_unique<FakeAlertStream>(*terminal);
  const uint16_t port = terminal->port();
  Result<std::string> sealed = secure_storage::encrypt_secret(desk.state()->data_key, terminal->auth().password);
  ASSERT_TRUE(sealed.ok());
  {
    auto conn = desk.state()->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE devices SET protocol = 'https', http_port = 1, https_port = ?1, "
                              "encrypted_password = ?2 WHERE id = ?3",
                              static_cast<int64_t>(port), *sealed, door)
                    .ok());
  }
  hikvision::AlertStreamTimings timings;
  timings.reconnect_delay = 20ms;
  std::atomic<bool> stop{false};
  LogCapture captured;
  std::thread runner([&] { hikvision::run_alert_stream(desk.state(), door, timings, &stop); });

  ASSERT_TRUE(stream->wait_for_connections(1, 20s));
  EXPECT_TRUE(eventually([&] { return desk.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'device_tls_pin_%'") == 1; }));

  stream.reset();
  terminal->stop();
  terminal = serve_with("terminal-b", port);
  FakeAlertStream other_stream(*terminal);
  EXPECT_TRUE(eventually([&] { return captured.contains("Terminal certificate changed"); }));
  EXPECT_EQ(other_stream.connections(), 0);
  stop = true;
  runner.join();
}

}  // namespace
}  // namespace palvex::testing
