#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hikvision/listen.h"
#include "hikvision/listen_request.h"
#include "fakes/leveled_log.h"
#include "listener_fixture.h"

namespace palvex::testing {
namespace {

const std::string kEmptyAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Spells the acknowledgement out here instead of calling the listener's own formatter, so a change
// of the wire format fails these tests. The length is that of the body alone: serial 101 gives 68
// bytes.
std::string ack(int64_t serial) {
  const std::string body =
      R"({"RemoteCheck":{"checkResult":"success","info":"OK","serialNo":)" + std::to_string(serial) + "}}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ListenerTest, ReadsABodyThatArrivesInPieces) {
  const std::string request = post_request(event_notification({.serial = 101}));
  // The last 30 bytes go in a second write, so the listener must go on reading until the announced
  // length has arrived.
  const std::size_t cut = request.size() - 30;
  EXPECT_EQ(exchange(port(), {request.substr(0, cut), request.substr(cut)}), ack(101));
  EXPECT_EQ(visits(), 1);
}

TEST_F(ListenerTest, ReadsTheLengthHeaderInAnyCase) {
  EXPECT_EQ(exchange(port(), {post_request(event_notification({.serial = 102}), "cOnTeNt-LeNgTh")}), ack(102));
  EXPECT_EQ(visits(), 1);
}

TEST_F(ListenerTest, WithoutLengthTheBodyLastsUntilTheSenderCloses) {
  // Header and body in two writes: the first short read is not the request.
  LoopbackClient client(port());
  client.send("POST /palvex/event HTTP/1.1\r\nHost: desk\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send(event_notification({.serial = 103}));
  // Closing the sending direction is what ends a body without a length; the answer still comes
  // back on the same connection.
  client.finish_sending();
  EXPECT_EQ(client.read_to_end(std::chrono::seconds(20)), ack(103));
  EXPECT_EQ(visits(), 1);
}

// A request of a terminal that sends no Content-Length, its event in a
// multipart body with the JSON part unframed and a picture after it.
std::string unframed_multipart(int64_t serial) {
  const std::string picture(3000, 'p');
  return "POST /palvex/event HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=MIME_boundary\r\n\r\n"
         "--MIME_boundary\r\nContent-Type: application/json\r\n\r\n" +
         event_notification({.serial = serial}) +
         "\r\n--MIME_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture.size()) +
         "\r\n\r\n" + picture + "\r\n--MIME_boundary--\r\n";
}

const std::string kUnframedHeader = "POST /palvex/event HTTP/1.1\r\nHost: desk\r\n\r\n";

TEST_F(ListenerTest, AnswersAWholeBodyWithoutLengthAtOnce) {
  // The sender keeps its side open, and the receive time-out and quiet gap
  // are a minute: only a body found whole is answered within the wait.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"JSON body", kUnframedHeader + event_notification({.serial = 105, .employee_no = "51"}) + "\r\n"},
      {"multipart body", unframed_multipart(106)},
  };
  int64_t serial = 105;
  for (const auto& [what, request] : cases) {
    LoopbackClient client(port());
    client.send(request);
    EXPECT_EQ(client.read_to_end(std::chrono::seconds(20)), ack(serial++)) << what;
  }
  EXPECT_EQ(visits(), 2);
}

TEST_F(ListenerTest, ABodyWithoutLengthSplitOverWritesIsReadWhole) {
  const std::string json = kUnframedHeader + event_notification({.serial = 107, .employee_no = "71"});
  const std::string multipart = unframed_multipart(108);
  const std::size_t closing = multipart.rfind("--MIME_boundary--");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"inside the JSON object", {json.substr(0, json.size() - 20), json.substr(json.size() - 20)}},
      {"before the closing delimiter", {multipart.substr(0, closing), multipart.substr(closing)}},
      {"inside the closing delimiter", {multipart.substr(0, closing + 16), multipart.substr(closing + 16)}},
  };
  int64_t serial = 107;
  for (const auto& [what, pieces] : cases) {
    EXPECT_EQ(exchange(port(), pieces), ack(serial)) << what;
    serial = 108;
  }
  EXPECT_EQ(visits(), 2);  // the multipart requests carry the same event
}

TEST_F(ListenerTest, AnIncompleteBodyWithoutLengthIsAnsweredAfterTheQuietGap) {
  stop();
  hikvision::ListenerLimits limits = patient_limits();
  limits.quiet_gap = std::chrono::milliseconds(100);
  start(limits);
  const std::string multipart = unframed_multipart(109);
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"JSON cut off", kUnframedHeader + event_notification({.serial = 110}).substr(0, 60), kEmptyAnswer},
      {"no body", kUnframedHeader, kEmptyAnswer},
      // The last part ends where the bytes did, as when the sender closes.
      {"multipart without closing delimiter", multipart.substr(0, multipart.rfind("\r\n--MIME_boundary\r\n")),
       ack(109)},
  };
  for (const auto& [what, request, answer] : cases) {
    LoopbackClient client(port());
    client.send(request);
    bool closed = false;
    EXPECT_EQ(client.read_to_end(std::chrono::seconds(20), &closed), answer) << what;
    EXPECT_TRUE(closed) << what;
  }
  EXPECT_EQ(visits(), 1);
}

// The writes break the framing at awkward places: between a chunk size and its line end, inside
// the second chunk's data, and before the blank line that ends the request.
TEST_F(ListenerTest, ReadsAChunkedBodySplitOverWrites) {
  const std::string event = event_notification({.serial = 104});
  const std::string first = event.substr(0, 40);
  const std::string rest = event.substr(40);
  // Chunk sizes are hexadecimal: the first chunk of 40 bytes is announced as "28".
  auto hex = [](std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // The client keeps its side open: only the chunked framing can end the read.
  EXPECT_EQ(exchange(port(), {"POST /palvex/event HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first.size()),
                              "\r\n" + first + "\r\n", hex(rest.size()) + "\r\n" + rest.substr(0, 9),
                              rest.substr(9) + "\r\n0\r\n", "\r\n"}),
            ack(104));
  EXPECT_EQ(visits(), 1);
}

TEST_F(ListenerTest, TakesTheEventOutOfAMultipartBodyWithAPicture) {
  std::string picture = "\xFF\xD8\xFF\xE0";
  // 131 is odd, so the low byte runs through all 256 values before it repeats: 7, 138, 13 and so
  // on. The picture therefore contains line breaks, quotes and braces that must not be taken for
  // structure.
  for (int i = 0; i < 100000; ++i) picture += static_cast<char>((i * 131 + 7) % 256);
  picture += "{ not json \"serialNo\": 5 ";  // a brace that never closes
  const std::string json = event_notification({.serial = 77});
  const std::string body = "--MIME_boundary\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(json.size()) + "\r\n\r\n" + json +
                           "\r\n--MIME_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(picture.size()) + "\r\n\r\n" + picture + "\r\n--MIME_boundary--\r\n";
  const std::string request =
      "POST /palvex/event HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=MIME_boundary\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The second argument of substr is a count, so the slices cover 0 to 5000, 5000 to 45000 and the
  // rest without a gap.
  EXPECT_EQ(exchange(port(), {request.substr(0, 5000), request.substr(5000, 40000), request.substr(45000)}), ack(77));
  EXPECT_EQ(visits(), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 1);
}

TEST_F(ListenerTest, AnswersEachBodyShape) {
  // The cases share one desk and run in order, so visits_after is a running total: a case that
  // records nothing repeats the 2 left by the first.
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
    int64_t visits_after;
  };
  // Two events in one body are both recorded, but only the first serial, 201, is acknowledged.
  const std::vector<Case> cases = {
      {"two events", event_notification({.serial = 201, .employee_no = "21"}) + "\r\n" +
                         event_notification({.serial = 202, .employee_no = "22"}),
       ack(201), 2},
      {"heartbeat", R"({"ipAddress":"127.0.0.1","eventType":"heartBeat","eventState":"active"})", kEmptyAnswer, 2},
      {"no serial", R"({"AccessControllerEvent":{"employeeNoString":"23","subEventType":75}})", kEmptyAnswer, 2},
      {"cut off", event_notification({.serial = 203, .employee_no = "24"}).substr(0, 60), kEmptyAnswer, 2},
      {"not json", "hello", kEmptyAnswer, 2},
      {"empty", "", kEmptyAnswer, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(port(), {post_request(c.body)}), c.answer) << c.what;
    EXPECT_EQ(visits(), c.visits_after) << c.what;
  }
  EXPECT_EQ(desk.text("SELECT group_concat(palvex_user_id, ',') FROM attendance_events"), "21,22");
}

// The unregistered address goes first, so the later visit also proves that the refused request did
// not use up serial 301.
TEST_F(ListenerTest, UnknownSendersGetTheSameAnswerAndRecordNothing) {
  const std::string request = post_request(event_notification({.serial = 301}));
  EXPECT_EQ(exchange(port(), {request}, "127.0.0.2"), ack(301));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 0);
  EXPECT_EQ(exchange(port(), {request}, "127.0.0.1"), ack(301));
  EXPECT_EQ(visits(), 1);
}

TEST_F(ListenerTest, ClosesOversizeAndBadlyFramedRequestsWithoutAnswer) {
  // Two of the bodies hold complete events, so a listener that parsed them in spite of the bad
  // framing would raise the visit count. The first case only announces 3 MiB and sends far less:
  // the refusal has to come from the header.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 3145728\r\n\r\n" + event_notification({.serial = 1})},
      {"header too large", "POST / HTTP/1.1\r\nX-Padding: " + std::string(20 * 1024, 'a') + "\r\n\r\n"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n" + event_notification({.serial = 2})},
      {"length overflows", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n{}"},
  };
  for (const auto& [what, request] : cases) EXPECT_EQ(exchange(port(), {request}), "") << what;
  EXPECT_EQ(visits(), 0);
}

// The listener runs inside the test process, so an unhandled SIGPIPE would end the whole run. How
// many of the 20 events were recorded is left open, since a reset can overtake the reading.
TEST_F(ListenerTest, APeerThatResetsDoesNotHurtTheDesk) {
  for (int i = 0; i < 20; ++i) {
    LoopbackClient client(port());
    client.send(post_request(event_notification({.serial = 400 + i, .employee_no = std::to_string(40 + i)})));
    client.reset();
  }
  // Still serving, and the process got no SIGPIPE.
  EXPECT_EQ(exchange(port(), {post_request(event_notification({.serial = 499, .employee_no = "99"}))}), ack(499));
}

TEST_F(ListenerTest, ServesWhatArrivedWhenASenderStallsOrTrickles) {
  // The running listener has to be stopped first: start() replaces it and assigns to server_, and
  // assigning over a joinable std::thread terminates the process.
  stop();
  hikvision::ListenerLimits limits;
  limits.io_timeout = std::chrono::milliseconds(200);
  limits.connection_deadline = std::chrono::seconds(1);
  start(limits);

  // Stalls: the request is served with what arrived by the time-out.
  const std::string request = post_request(event_notification({.serial = 501}));
  LoopbackClient stalled(port());
  // With one byte held back the JSON stays incomplete, so the answer is the empty 200 and not an
  // acknowledgement.
  stalled.send(request.substr(0, request.size() - 1));
  bool closed = false;
  EXPECT_EQ(stalled.read_to_end(std::chrono::seconds(20), &closed), kEmptyAnswer);
  EXPECT_TRUE(closed);

  // Trickles a byte at a time, each within the time-out: the deadline ends it.
  LoopbackClient trickler(port());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::string slow = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, ' ');
    // At 20 ms a byte, the 100000 spaces would take over half an hour, while each gap is a tenth
    // of the 200 ms time-out. Only the one-second deadline can end this connection in time.
    for (std::size_t i = 0; i < slow.size() && !done; ++i) {
      if (!trickler.send(slow.substr(i, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  trickler.read_to_end(std::chrono::seconds(20), &closed);
  // Set before the join, so that the sender leaves its loop even if its writes still succeed.
  done = true;
  sender.join();
  EXPECT_TRUE(closed);
}

TEST_F(ListenerTest, ClosesConnectionsBeyondTheLimitAtOnce) {
  stop();
  // The patient limits keep the holder from timing out and freeing the only place while the second
  // client is tested.
  hikvision::ListenerLimits limits = patient_limits();
  limits.max_connections = 1;
  start(limits);

  LoopbackClient holder(port());
  holder.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");  // incomplete: keeps its thread
  LoopbackClient extra(port());
  bool closed = false;
  EXPECT_EQ(extra.read_to_end(std::chrono::seconds(20), &closed), "");
  EXPECT_TRUE(closed);

  // These 9 bytes and the brace sent earlier make up the announced 10. The holder is still served
  // normally after the surplus client was turned away.
  holder.send("\"a\":1234}");
  EXPECT_EQ(holder.read_to_end(std::chrono::seconds(20)), kEmptyAnswer);
}

TEST(EventListenerBind, ATakenPortIsLoggedAndTheCallReturns) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof local;
  // The blocker was bound to port 0, so the system chose the port and it has to be read back.
  getsockname(blocker, reinterpret_cast<sockaddr*>(&local), &length);
  const uint16_t taken = ntohs(local.sin_port);

  LeveledLog log;
  EventDesk desk;
  hikvision::run_event_listener(desk.state(), taken);
  EXPECT_TRUE(log.has(logging::Level::Warn,
                      {"device event listener could not bind", "bind=0.0.0.0:" + std::to_string(taken)}));
  close(blocker);
}

}  // namespace
}  // namespace palvex::testing
