/*
 * Runs the alert stream client on its own thread against a fake terminal and checks what it
 * records, when it reconnects and when it gives up. A test prepares the device row and timings,
 * starts the runner, waits for connections on the fake, sends parts or changes the row, and then
 * looks at the database, the log and the connection count. The runner and the test share the
 * atomic stop and finished flags, and the runner has to be joined before the objects it uses go
 * away. The last test does the same over https with certificates made on the spot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_alert_stream.h"
#include "fakes/fake_terminal_persons.h"
#include "hikvision/alert_stream.h"
#include "terminal/terminal_fixture.h"

namespace palvex::testing {
namespace {

using namespace std::chrono_literals;

// Holds one stream runner for the row in streamed. That row and door name the same fake terminal,
// so a test can tell which of the two an event was filed under.
class AlertStreamTest : public TerminalTest {
 protected:
  AlertStreamTest() {
    // Short limits let a timeout or a reconnect happen within a test; waits in the tests are far
    // longer, up to 20 s, so a slow machine does not fail them.
    timings.idle_limit = 1500ms;
    timings.connect_limit = 2000ms;
    timings.reconnect_delay = 20ms;
    // Saved twice at the same address: events still belong to the stream's own row.
    connect(streamed, terminal);
  }
  // Also covers a test that left early on a fatal assertion: destroying a std::thread that is
  // still joinable ends the process, and the runner uses members of this fixture.
  ~AlertStreamTest() override { stop_stream(); }

  // The thread reads timings from the fixture, so a test changes them before this call.
  void start_stream() {
    runner = std::thread([this] {
      hikvision::run_alert_stream(desk.state(), streamed, timings, &stop);
      // Once this returns, finished becomes true. A test that has not set stop can thus tell that
      // the runner ended by its own decision.
      finished = true;
    });
  }
  void stop_stream() {
    // The flag is set before the drop so that the runner, woken by the lost connection, finds it
    // and does not connect again. The joinable check allows for a runner that was never started or
    // is already joined.
    stop = true;
    stream.drop();
    if (runner.joinable()) runner.join();
  }

  std::string scan(int64_t serial, const std::string& employee_no) {
    EventFields fields;
    fields.serial = serial;
    fields.employee_no = employee_no;
    // The last digit of the serial becomes the minute, so serial 3 is stamped 09:03 and serial 12
    // is stamped 09:02.
    fields.time = "2026-03-14T09:0" + std::to_string(serial % 10) + ":00+02:00";
    return alert_json_part(event_notification(fields));
  }

  // The condition is pasted into the SQL as it stands; "1 = 1" counts every recorded visit.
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
  // Three parts arrive in one send, so the event has to be cut out from between a picture and a
  // heartbeat. The second picture and event come in sends of their own.
  stream.send(alert_picture_part(jpeg_like_blob()) + scan(1, "17") + alert_heartbeat_part());
  stream.send(alert_picture_part(jpeg_like_blob()));
  stream.send(scan(2, "18"));
  ASSERT_TRUE(eventually([&] { return recorded("1 = 1") >= 2; }));
  EXPECT_EQ(recorded("hikvision_employee_no IN ('17', '18') AND device_id = " + std::to_string(streamed)), 2);
  // Neither scan carries these numbers, so a row with one of them would come from something other
  // than the two events.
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
  // Each new connection repeats the host registration before or beside the stream request. The
  // checks use "at least" because the runner may reconnect more often than the test waits for.
  EXPECT_GE(answered("PUT", "/ISAPI/Event/notification/httpHosts/1"), 2u);
  EXPECT_GE(answered("GET", "/ISAPI/Event/notification/alertStream"), 2u);
}

TEST_F(AlertStreamTest, ASilentStreamIsDroppedAfterTheIdleLimit) {
  LogCapture captured;
  stream.set_silent(true);
  start_stream();
  // Nothing drops the first connection from the test's side, so a second one shows that the client
  // gave up on the silent stream after its 1500 ms limit.
  ASSERT_TRUE(stream.wait_for_connections(2, 20s));
  EXPECT_TRUE(captured.contains("timed out"));
}

TEST_F(AlertStreamTest, EndsOnceTheTerminalIsDeactivated) {
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  // The row is switched off before the drop. The other way round, the runner could reconnect
  // within its 20 ms delay and make the count 2.
  desk.exec("UPDATE devices SET is_active = 0 WHERE id = " + std::to_string(streamed));
  stream.drop();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(stream.connections(), 1);
}

TEST_F(AlertStreamTest, APasswordThatCannotBeOpenedGetsNoStreamAndNoWarning) {
  LogCapture captured;
  desk.exec("UPDATE devices SET encrypted_password = 'not-a-sealed-secret' WHERE id = " + std::to_string(streamed));
  start_stream();
  // stop is still false here, so the runner ended by itself instead of retrying a password it
  // cannot decrypt.
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_FALSE(captured.contains("alert stream disconnected"));
  EXPECT_EQ(stream.connections(), 0);
}

TEST_F(AlertStreamTest, FollowsAChangedPasswordOnTheNextAttempt) {
  LogCapture captured;
  FakeAuth auth = terminal.auth();
  // Only the terminal's side changes, which leaves the saved password wrong and brings the 401.
  auth.password = "Changed-Pass2";
  terminal.set_auth(auth);
  start_stream();
  ASSERT_TRUE(eventually([&] { return captured.contains("HTTP 401"); }));
  // Saves the terminal's current login in the row. The runner is not restarted, so it must read
  // the row afresh for its next attempt.
  connect(streamed, terminal);
  EXPECT_TRUE(stream.wait_for_connections(1, 20s));
}

// An open stream belongs to the row as it was when the stream opened. Once
// the row names another address, port, protocol or account, or is switched
// off or removed, the stream is ended, and nothing that arrives on it is
// recorded for the changed row.
TEST_F(AlertStreamTest, AChangedRowEndsTheOpenStream) {
  // A second terminal supplies a port that differs from the first one's and is really in use.
  FakeTerminal elsewhere;
  // Sealed with the state's own key, so it opens properly and differs only in the password inside.
  Result<std::string> other_password = secure_storage::encrypt_secret(desk.state()->data_key, "Other-Pass3");
  ASSERT_TRUE(other_password.ok());
  const std::string id = std::to_string(streamed);
  // Each entry is a case name and the SET clause that makes the change. The protocol case copies
  // http_port into https_port so that the port in use stays the same and the protocol alone
  // differs.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"address", "ip_address = '127.0.0.2'"},
      {"port", "http_port = " + std::to_string(elsewhere.port())},
      {"protocol", "protocol = 'https', https_port = http_port"},
      {"user name", "username = 'operator'"},
      {"password", "encrypted_password = '" + *other_password + "'"},
      {"deactivated", "is_active = 0"},
  };
  // The row must be checked while the connection is open, since the test does not drop it until
  // the outcome has been judged.
  timings.row_check_every = 50ms;
  int64_t serial = 10;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Its own scan: one left queued on the fake reaches a later case's stream.
    const std::string employee = std::to_string(++serial + 100);
    // The previous case left both flags true; with stop still set, the new runner would have no
    // reason to connect.
    stop = false;
    finished = false;
    connect(streamed, terminal);
    // Puts back what earlier cases changed, so that a case starts from a row that can stream and
    // then differs by its own change alone.
    desk.exec("UPDATE devices SET ip_address = '127.0.0.1', protocol = 'http', is_active = 1 WHERE id = " + id);
    // The fake's count runs on across cases, so the wait is for one more than before.
    const int opened = stream.connections();
    start_stream();
    ASSERT_TRUE(stream.wait_for_connections(opened + 1, 20s));
    desk.exec("UPDATE devices SET " + change + " WHERE id = " + id);
    // Sent after the row has changed but perhaps before the next row check, so the event must be
    // refused even while the stream is still open.
    stream.send(scan(serial, employee));
    EXPECT_TRUE(eventually([&] { return stream.open_streams() == 0; }));
    EXPECT_EQ(recorded("hikvision_employee_no = '" + employee + "'"), 0);
    stop = true;
    stream.drop();
    // The join must come before the next start_stream, because assigning to a std::thread that is
    // still joinable ends the process.
    runner.join();
  }
}

TEST_F(AlertStreamTest, EndsWhenTheRowIsRemoved) {
  timings.row_check_every = 50ms;
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  desk.exec("DELETE FROM devices WHERE id = " + std::to_string(streamed));
  // Both conditions matter: the connection closes, and the runner returns without stop being set
  // rather than waiting for the row to come back.
  EXPECT_TRUE(eventually([&] { return stream.open_streams() == 0 && finished.load(); }));
}

// A row the poll has never reached (its terminal saved twice, say, and
// polled under the other row) learns the unit's serial number before its
// stream opens, so its events carry the unit's identity.
TEST_F(AlertStreamTest, LearnsTheTerminalsIdentityBeforeStreaming) {
  start_stream();
  ASSERT_TRUE(stream.wait_for_connections(1, 20s));
  EXPECT_EQ(desk.text("SELECT serial_number FROM devices WHERE id = " + std::to_string(streamed)),
            "DS-K1T341AMF20230101AAWRF00000001");
  stream.send(scan(7, "17"));
  ASSERT_TRUE(eventually([&] { return recorded("1 = 1") == 1; }));
  // The reference joins the unit's serial number with the event's own serial, 7. The query has no
  // condition because this event is the only one sent.
  EXPECT_EQ(desk.text("SELECT source_reference FROM device_events"),
            "terminal:DS-K1T341AMF20230101AAWRF00000001:serial:7");
}

// Another unit answering at the row's address gets no stream, as it gets
// no poll.
TEST_F(AlertStreamTest, AnotherUnitAtTheAddressGetsNoStream) {
  LogCapture captured;
  desk.exec("UPDATE devices SET serial_number = 'DS-OTHER' WHERE id = " + std::to_string(streamed));
  start_stream();
  ASSERT_TRUE(eventually([&] { return captured.contains("does not match the saved serial number"); }));
  // The log line shows that the runner did reach the terminal, so zero connections means it
  // declined to open a stream.
  EXPECT_EQ(stream.connections(), 0);
}

TEST_F(AlertStreamTest, BasicOnlyChallengeIsRefused) {
  LogCapture captured;
  FakeAuth auth = terminal.auth();
  // Basic authentication sends the password merely base64-encoded; the client asks for digest and
  // does not fall back.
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
  // Starts a terminal with a new self-signed certificate. The port is a parameter so that the
  // second terminal can take over the first one's address, leaving the certificate as the
  // difference the client sees.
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
    // The lock is held in this block only, so it is free again when the runner starts to use the
    // database.
    auto conn = desk.state()->db_conn.lock();
    // http_port is set to a value other than the fake's port, so a connection shows that
    // https_port was used.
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
  // Waits until the key is stored. If the terminals were swapped earlier, the second certificate
  // could be taken as the first.
  EXPECT_TRUE(eventually([&] { return desk.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'device_tls_pin_%'") == 1; }));

  // The fake stream was built on the terminal, so it goes first; the terminal then stops to free
  // the port for its successor.
  stream.reset();
  terminal->stop();
  terminal = serve_with("terminal-b", port);
  FakeAlertStream other_stream(*terminal);
  EXPECT_TRUE(eventually([&] { return captured.contains("Terminal certificate changed"); }));
  EXPECT_EQ(other_stream.connections(), 0);
  // No fixture cleans up here, so the runner is stopped and joined by hand while the objects it
  // refers to still exist.
  stop = true;
  runner.join();
}

}  // namespace
}  // namespace palvex::testing
