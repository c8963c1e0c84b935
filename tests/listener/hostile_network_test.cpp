// The listener faces the whole local network: what no terminal would send,
// and what a host that is not a terminal may do, must never cost a
// terminal's event (lost, unacknowledged, or acknowledged but not stored).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/event_inbox.h"
#include "fakes/leveled_log.h"
#include "hikvision/listen_request.h"
#include "listener_fixture.h"

namespace palvex::testing {
namespace {

using hikvision::listener_response;

// The answer built without a serial number, expected when no event was taken from a request.
const std::string kEmptyAnswer = listener_response(std::nullopt);

// Builds a complete multipart request from pairs of content type and bytes. Each part states its
// own length, and the outer Content-Length is computed after the closing boundary is appended, so
// it covers the whole body.
std::string multipart_request(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [type, bytes] : parts) {
    body += "--MIME_boundary\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(bytes.size()) +
            "\r\n\r\n" + bytes + "\r\n";
  }
  body += "--MIME_boundary--\r\n";
  return "POST /palvex/event HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=MIME_boundary\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ListenerTest, APicturePartBeforeTheJsonPartLosesNothing) {
  for (int64_t serial = 1; serial <= 5; ++serial) {
    // A picture of 30 kB whose bytes hold braces that never balance.
    std::string picture = "\xFF\xD8\xFF\xE0{";
    // 131 is odd, so 256 steps in a row run through all byte values, braces, quotes and NUL among
    // them. For serial 1 the first bytes are 1, 132 and 7.
    for (int i = 0; i < 30000; ++i) picture += static_cast<char>((i * 131 + serial) % 256);
    const std::string request = multipart_request(
        {{"image/jpeg", picture}, {"application/json", event_notification({.serial = serial,
                                                                           .employee_no = std::to_string(serial)})}});
    // The cut at byte 9000 falls inside the picture, so the JSON part is wholly in the second
    // piece.
    EXPECT_EQ(exchange(port(), {request.substr(0, 9000), request.substr(9000)}), listener_response(serial)) << serial;
  }
  EXPECT_EQ(visits(), 5);
}

TEST_F(ListenerTest, ABodyWithANulAndTrailingDataIsNotTaken) {
  const std::string event = event_notification({.serial = 601});
  // The NUL is added as a one-character string, because a plain literal would end at it. The valid
  // event in front must not be taken either: the answer names no serial and no visit is recorded.
  EXPECT_EQ(exchange(port(), {post_request(event + std::string(1, '\0') + "{\"serialNo\":602}")}), kEmptyAnswer);
  EXPECT_EQ(visits(), 0);
  // NUL bytes that only pad the end are no trailing data.
  EXPECT_EQ(exchange(port(), {post_request(event + std::string(4, '\0'))}), listener_response(601));
  EXPECT_EQ(visits(), 1);
}

TEST_F(ListenerTest, TakesAtMostAFewEventsFromOneRequest) {
  std::string body;
  for (int i = 1; i <= 40; ++i) {
    // Serials run from 701 to 740, each with its own employee number, so no two events in the
    // request are alike.
    body += event_notification({.serial = 700 + i, .employee_no = std::to_string(100 + i)}) + "\r\n";
  }
  LeveledLog log;
  EXPECT_EQ(exchange(port(), {post_request(body)}), listener_response(701));
  // 40 events sent and 24 logged as dropped leave 16 taken, which must equal the constant. The
  // answer names the first serial, 701, and not the last one taken.
  EXPECT_EQ(visits(), static_cast<int64_t>(hikvision::kMaxEventsPerRequest));
  EXPECT_TRUE(log.has(logging::Level::Warn, {"device listen events dropped", "peer=127.0.0.1", "dropped=24"}));
}

TEST_F(ListenerTest, AcknowledgesWhileLongWorkHoldsTheMainDatabase) {
  // The acknowledgement waits for the inbox only, never for the main lock.
  ASSERT_EQ(exchange(port(), {post_request(event_notification({.serial = 800, .employee_no = "80"}))}),
            listener_response(800));
  std::string answer;
  {
    // The lock is held until the answer has been read. An acknowledgement that needed it could not
    // arrive, and the read would end without the expected text.
    auto held = desk.state()->db_conn.lock();
    LoopbackClient client(port());
    client.send(post_request(event_notification({.serial = 801})));
    answer = client.read_to_end(std::chrono::seconds(20));
  }
  EXPECT_EQ(answer, listener_response(801));
  EXPECT_EQ(visits(), 2);
}

TEST_F(ListenerTest, ASlowFloodFromAnotherHostStarvesNoTerminal) {
  // 127.0.0.9 is no terminal; it holds connections open a byte at a time.
  std::vector<std::unique_ptr<LoopbackClient>> flood;
  // The clients stay in the vector, so all 100 connections remain open while the real events are
  // sent.
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<LoopbackClient>(port(), "127.0.0.9"));
    flood.back()->send("P");
  }
  for (int64_t serial = 1; serial <= 5; ++serial) {
    EXPECT_EQ(exchange(port(), {post_request(event_notification({.serial = serial, .employee_no = std::to_string(serial)}))}),
              listener_response(serial))
        << serial;
    // One more byte per round keeps the connections active while their request line stays
    // unfinished: after the first round a client has sent "PO", after the second "POO".
    for (auto& client : flood) client->send("O");
  }
  EXPECT_EQ(visits(), 5);
}

TEST_F(ListenerTest, BytesHeldAcrossConnectionsAreCapped) {
  // The fixture's listener is stopped first, so that it can be started again with a smaller buffer
  // limit.
  stop();
  hikvision::ListenerLimits limits = patient_limits();
  // 64 KiB is 65536 bytes. The holder announces 61440 of them, which leaves 4096, too few for the
  // padded event of more than 10240 bytes.
  limits.max_buffered_bytes = 64 * 1024;
  start(limits);
  // One request announces 60 KiB and holds it open...
  LoopbackClient holder(port());
  holder.send("POST / HTTP/1.1\r\nContent-Length: 61440\r\n\r\n{");
  // Gives the listener time to read the announcement; if the second request came first, it would
  // fit and be answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // ...so another that needs 10 KiB more gets no answer and sends again later.
  const std::string padded = event_notification({.serial = 901}) + std::string(10 * 1024, ' ');
  bool closed = false;
  LoopbackClient refused(port());
  refused.send(post_request(padded));
  EXPECT_EQ(refused.read_to_end(std::chrono::seconds(20), &closed), "");
  // Tells a connection closed by the listener from a read that merely ran out of time, since both
  // give an empty text.
  EXPECT_TRUE(closed);
  EXPECT_EQ(visits(), 0);
  // Closing the holder gives its share back, after which the very same request must be accepted.
  holder.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exchange(port(), {post_request(padded)}), listener_response(901));
  EXPECT_EQ(visits(), 1);
}

// An outside connection holding a write transaction on the inbox file.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db_);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first write
    // and block nobody before that. The result is kept so that a test can check the lock is really
    // held.
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~FileLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

TEST(ListenerStorage, AnEventThatCouldNotBeStoredGetsNoSuccessAnswer) {
  TempDir dir;
  // A busy time-out of 200 ms lets the write fail soon while the lock is held, so the test need
  // not wait long for the refusal.
  EventDesk desk(dir.path() / "palvex-system.db", db::InboxOptions{std::chrono::milliseconds(200)});
  desk.add_device("127.0.0.1");
  Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  // serve() runs on its own thread and uses the listener and the desk by reference, so stop() and
  // join() must come before either is destroyed.
  std::thread server([&] { bound->serve(desk.state()); });
  const std::string request = post_request(event_notification({.serial = 42}));
  {
    // Held past the busy time-out.
    FileLock lock(dir.path() / db::kEventInboxFileName);
    ASSERT_TRUE(lock.locked());
    LeveledLog log;
    const std::string answer = exchange(bound->port(), {request});
    EXPECT_EQ(answer.find("RemoteCheck"), std::string::npos) << answer;
    // rfind with position 0 can match at the start alone, so this checks that the answer begins
    // with the 503 status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_TRUE(log.has(logging::Level::Warn, {"device listen event failed"}));
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 0);
  // The terminal sends it again: now stored, once.
  EXPECT_EQ(exchange(bound->port(), {request}), listener_response(42));
  // The repeat gets the same answer as before, while the count below stays at 1: a resent serial
  // is acknowledged but not stored twice.
  EXPECT_EQ(exchange(bound->port(), {request}), listener_response(42));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events WHERE raw_event_reference = 'row:device-1:serial:42'"), 1);
  bound->stop();
  server.join();
}

TEST(ListenerStorage, WithoutAnInboxAFailedRecordingGetsNoSuccessAnswer) {
  EventDesk desk;
  desk.add_device("127.0.0.1");
  // Done before the server thread starts, so no request can see the inbox while it is being
  // removed.
  desk.state()->event_inbox.reset();
  // The trigger makes each insert of an event fail, which stands for a full disk. Dropping it
  // later lets the same request succeed on the listener that is already running.
  desk.exec("CREATE TRIGGER refuse BEFORE INSERT ON attendance_events BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  std::thread server([&] { bound->serve(desk.state()); });
  const std::string request = post_request(event_notification({.serial = 43}));
  EXPECT_EQ(exchange(bound->port(), {request}).rfind("HTTP/1.1 503 ", 0), 0u);
  desk.exec("DROP TRIGGER refuse");
  EXPECT_EQ(exchange(bound->port(), {request}), listener_response(43));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 1);
  bound->stop();
  server.join();
}

TEST(ListenerAddresses, MatchesIpv6AndHostNameTerminals) {
  EventDesk desk;
  // The returned ids are compared with device_id at the end, to show that each event went to the
  // right device and not merely that it was stored.
  const int64_t v6_door = desk.add_device("[::1]");
  const int64_t named_door = desk.add_device("localhost");
  // Port 0 lets the system choose, and both addresses are then reached through the one number that
  // port() gives.
  Result<hikvision::EventListener> bound = hikvision::EventListener::bind(std::vector<std::string>{"127.0.0.1", "::1"}, 0);
  if (!bound.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().detail;
  std::thread server([&] { bound->serve(desk.state()); });
  EXPECT_EQ(exchange(bound->port(), {post_request(event_notification({.serial = 1, .employee_no = "1"}))}, "::1"),
            listener_response(1));
  EXPECT_EQ(exchange(bound->port(), {post_request(event_notification({.serial = 2, .employee_no = "2"}))}, "127.0.0.1"),
            listener_response(2));
  // Neither address is another host's: from 127.0.0.3 nothing is recorded.
  // (The desk's own lookup by the stored text matches no row for it either.)
  EXPECT_EQ(exchange(bound->port(), {post_request(event_notification({.serial = 3, .employee_no = "3"}))}, "127.0.0.3"),
            listener_response(3));
  // Three requests were answered with their serials but two rows exist: the event from the unknown
  // address is acknowledged without being recorded.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 2);
  // The employee numbers sent above pick the rows: 1 came in over IPv6, and 2 over IPv4 for the
  // device stored by host name.
  EXPECT_EQ(desk.count("SELECT device_id FROM attendance_events WHERE palvex_user_id = 1"), v6_door);
  EXPECT_EQ(desk.count("SELECT device_id FROM attendance_events WHERE palvex_user_id = 2"), named_door);
  bound->stop();
  server.join();
}

}  // namespace
}  // namespace palvex::testing
