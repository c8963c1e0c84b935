// Real curl failures against loopback, and the texts the offline test reads.
#include <gtest/gtest.h>

#include "client_test_support.h"
#include "hikvision/transport.h"
#include "support/test_support.h"

namespace palvex::hikvision {
namespace {

using testing::FakeReply;

// Nothing listens on the port, so the system refuses the connection at once. The detail must name
// the full URL and the system error.
TEST(TransportErrors, RefusedPortIsOffline) {
  DeviceConnection connection = loopback_connection(testing::unused_loopback_port());
  auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Network unreachable");
  EXPECT_TRUE(reply.error().detail.starts_with("error sending request for url (" + connection.base_url +
                                               "/ISAPI/System/deviceInfo)"))
      << reply.error().detail;
  // 111 is the Linux number for a refused connection, so this expectation is tied to that
  // platform.
  EXPECT_NE(reply.error().detail.find("Connection refused (os error 111)"), std::string::npos) << reply.error().detail;
  EXPECT_TRUE(is_offline_error(reply.error()));
}

// The request must end by its own limit, here 300 ms, since the terminal accepts it and then never
// answers.
TEST(TransportErrors, StalledTerminalTimesOutWithinTheInjectedLimit) {
  testing::FakeTerminal fake;
  // With authentication off, the very first request meets the scripted stall instead of a digest
  // challenge.
  fake.set_auth({.mode = testing::FakeAuth::Mode::None});
  fake.script("GET", "/ISAPI/System/deviceInfo", {FakeReply::stall()});
  DeviceConnection connection = loopback_connection(fake.port());
  connection.limits.whole_request = std::chrono::milliseconds(300);
  auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  // A timeout shares its message with the other network failures; the detail alone tells them
  // apart.
  EXPECT_EQ(reply.error().message, "Network unreachable");
  EXPECT_NE(reply.error().detail.find("timed out"), std::string::npos) << reply.error().detail;
  EXPECT_TRUE(is_offline_error(reply.error()));
  EXPECT_EQ(fake.requests().size(), 1u);  // the unauthenticated try is not repeated
}

// Here the connection is made and the request is sent before the line goes dead, which must count
// as offline just like a refused port.
TEST(TransportErrors, DropAfterTheRequestIsOffline) {
  testing::FakeTerminal fake;
  fake.set_auth({.mode = testing::FakeAuth::Mode::None});
  fake.script("GET", "/ISAPI/System/deviceInfo", {FakeReply::drop()});
  auto reply = isapi_request(loopback_connection(fake.port()), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().detail.find("error sending request for url"), std::string::npos);
  EXPECT_TRUE(is_offline_error(reply.error()));
}

// Authentication stays on here, unlike in the two tests above. The dropped request is sent again
// on a new connection and takes the second scripted reply, so the caller sees plain success.
TEST(TransportErrors, AuthenticatedResendIsLogged) {
  testing::FakeTerminal fake;
  fake.script("GET", "/ISAPI/System/deviceInfo", {FakeReply::drop(), FakeReply::xml("<model>x</model>")});
  // The capture has to exist before the request, because the log line is the one sign the caller
  // has that a retry took place.
  palvex::testing::LogCapture logs;
  auto reply = isapi_request(loopback_connection(fake.port()), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error().detail;
  EXPECT_EQ(reply->body, "<model>x</model>");
  EXPECT_TRUE(logs.contains("hikvision retrying on a new connection"));
}

// Codes that cannot be produced on loopback are mapped from the table.
TEST(TransportErrors, MappingTable) {
  // buffer is curl's own error text and may be empty; os_errno is the system error behind the
  // failure, with 0 for none. detail_part is searched for within the detail, not compared with all
  // of it.
  struct Case {
    CURLcode code;
    const char* buffer;
    long os_errno;
    const char* message;
    const char* detail_part;
    bool offline;
  };
  // A system error number is spelled out in the detail: 101 with an empty buffer becomes "Network
  // is unreachable (os error 101)", and 113 is named even though curl supplied a text. Without a
  // number the buffer's text is kept, and a timeout with neither still says that it timed out. The
  // pin mismatch is the one row that is not offline.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 10.9.9.9 port 80 after 3 ms: Couldn't connect to server", 113,
       "Network unreachable", "No route to host (os error 113)", true},
      {CURLE_COULDNT_CONNECT, "", 101, "Network unreachable", "Network is unreachable (os error 101)", true},
      {CURLE_OPERATION_TIMEDOUT, "", 0, "Network unreachable", "timed out", true},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 5001 milliseconds", 0, "Network unreachable",
       "Connection timed out after 5001 milliseconds", true},
      {CURLE_GOT_NOTHING, "Empty reply from server", 0, "Network unreachable", "Empty reply from server", true},
      {CURLE_RECV_ERROR, "", 104, "Network unreachable", "Connection reset by peer (os error 104)", true},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "SSL: public key does not match pinned public key", 0,
       "Terminal certificate changed", "different certificate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    TransportError error{c.code, "http://10.9.9.9:80/ISAPI/System/deviceInfo", c.buffer, c.os_errno};
    // The mapping works from the filled struct alone, so no network is needed.
    AppError mapped = map_terminal_transport_error(error);
    EXPECT_EQ(mapped.message, c.message);
    EXPECT_NE(mapped.detail.find(c.detail_part), std::string::npos) << mapped.detail;
    EXPECT_EQ(mapped.detail.find("macOS"), std::string::npos);
    EXPECT_EQ(is_offline_error(mapped), c.offline);
  }
}

// curl's error text can carry credentials, and the detail may be shown or logged. The token after
// "basic" must therefore be gone once the error is mapped.
TEST(TransportErrors, DetailIsRedacted) {
  TransportError error{CURLE_COULDNT_RESOLVE_HOST, "http://h:80/x", "basic c2VjcmV0 leaked", 0};
  AppError mapped = map_terminal_transport_error(error);
  EXPECT_EQ(mapped.detail.find("c2VjcmV0"), std::string::npos) << mapped.detail;
}

}  // namespace
}  // namespace palvex::hikvision
