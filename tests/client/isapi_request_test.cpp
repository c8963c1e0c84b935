// The send schedule of one ISAPI request against the fake terminal: the
// unauthenticated try, the Digest answers, the resend after a transport
// failure, and what comes back.
#include <gtest/gtest.h>

#include "client_test_support.h"
#include "support/test_support.h"

namespace palvex::hikvision {
namespace {

using testing::FakeAuth;
using testing::FakeReply;

// The query is part of the target on the wire, while the fake's routes are scripted by path alone.
constexpr const char* kPath = "/ISAPI/AccessControl/UserInfo/Record?format=json";

struct ScheduleCase {
  const char* name;
  FakeAuth::Mode mode;
  // How many correct answers the fake turns down before it accepts one.
  int reject_valid_answers;
  bool stale_on_reject;
  // The last reply repeats once the list is used up: a single drop in the list breaks both
  // authenticated sends of the row that is dropped twice.
  std::vector<FakeReply> route_replies;  // what authenticated requests get
  int expect_status;                     // 0: an error is expected
  const char* expect_message;
  const char* expect_detail_part;
  // Counts everything that reached the fake, including the first try without credentials and a
  // send that was dropped.
  size_t expect_requests;
};

FakeReply ok_reply() { return FakeReply::status_code(1); }

const std::vector<ScheduleCase>& schedule_cases() {
  // Each row is one path through at most three sends. In 401_401_200 the plain try is challenged,
  // the first answer is refused and the second is accepted. After a third 401 the client stops and
  // returns that status as an ordinary reply, not as an error. A dropped authenticated send is
  // repeated once: plain try, drop, resend, again three requests. Without a Digest challenge there
  // is nothing to answer, so the call fails after one request.
  static const std::vector<ScheduleCase> cases = {
      {"401_then_200", FakeAuth::Mode::Digest, 0, false, {ok_reply()}, 200, "", "", 2},
      {"401_401_200", FakeAuth::Mode::Digest, 1, false, {ok_reply()}, 200, "", "", 3},
      {"three_401s", FakeAuth::Mode::Digest, 2, false, {ok_reply()}, 401, "", "", 3},
      {"stale_second_401_answers_new_challenge", FakeAuth::Mode::Digest, 1, true, {ok_reply()}, 200, "", "", 3},
      {"no_auth_needed", FakeAuth::Mode::None, 0, false, {ok_reply()}, 200, "", "", 1},
      {"basic_only", FakeAuth::Mode::BasicOnly, 0, false, {ok_reply()}, 0, "Invalid ISAPI response",
       "The terminal did not offer digest authentication.", 1},
      {"401_without_header", FakeAuth::Mode::NoHeader, 0, false, {ok_reply()}, 0, "Invalid ISAPI response",
       "The terminal did not offer digest authentication.", 1},
      {"authenticated_send_dropped_once", FakeAuth::Mode::Digest, 0, false, {FakeReply::drop(), ok_reply()}, 200, "",
       "", 3},
      {"authenticated_send_dropped_twice", FakeAuth::Mode::Digest, 0, false, {FakeReply::drop()}, 0,
       "Network unreachable", "error sending request for url (http://127.0.0.1:", 3},
      {"error_status_is_a_reply", FakeAuth::Mode::Digest, 0, false, {FakeReply::status_code(4, "invalidOperation")},
       200, "", "", 2},
  };
  return cases;
}

TEST(IsapiRequestSchedule, FollowsTheSendSchedule) {
  for (const ScheduleCase& c : schedule_cases()) {
    SCOPED_TRACE(c.name);
    // A new terminal for each row, so that the request count starts at zero and no refusals carry
    // over.
    testing::FakeTerminal fake;
    FakeAuth auth;
    auth.mode = c.mode;
    auth.reject_valid_answers = c.reject_valid_answers;
    auth.stale_on_reject = c.stale_on_reject;
    fake.set_auth(auth);
    fake.script("PUT", "/ISAPI/AccessControl/UserInfo/Record", c.route_replies);

    auto reply = isapi_request(loopback_connection(fake.port()), "PUT", kPath, std::string("{\"UserInfo\":{}}"));
    // Zero cannot be a real HTTP status, so it can mark the rows that expect an error.
    if (c.expect_status != 0) {
      ASSERT_TRUE(reply.ok()) << reply.error().message << ": " << reply.error().detail;
      EXPECT_EQ(reply->status, c.expect_status);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message, c.expect_message);
      EXPECT_NE(reply.error().detail.find(c.expect_detail_part), std::string::npos) << reply.error().detail;
    }
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), c.expect_requests);
    // Every try has to carry the full target and body, including the first one that is bound to be
    // challenged and the resend after a drop.
    for (const auto& request : requests) {
      EXPECT_EQ(request.target, kPath);
      EXPECT_EQ(request.body, "{\"UserInfo\":{}}");
    }
  }
}

TEST(IsapiRequestSchedule, ThreeRefusalsBecomeAuthenticationFailed) {
  testing::FakeTerminal fake;
  FakeAuth auth;
  // More than the two answers a call will give, so the request stays refused to the end.
  auth.reject_valid_answers = 5;
  fake.set_auth(auth);
  auto reply = isapi_request(loopback_connection(fake.port()), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_TRUE(reply.ok());
  // isapi_request passes the 401 on as a reply; turning it into an error is the job of this second
  // step. The fallback message is not used, because a 401 has its own.
  auto checked = check_isapi_response(*reply, "unused");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), new_app_error("Authentication failed", "HTTP 401"));
}

TEST(IsapiRequestSchedule, WrongPasswordIsAnAuthenticationFailure) {
  testing::FakeTerminal fake;
  auto reply = isapi_request(loopback_connection(fake.port(), "wrong"), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 401);
  // A wrong password costs the full schedule: the plain try and two answers.
  EXPECT_EQ(fake.requests().size(), 3u);
  // The terminal did respond, so a wrong password must not be reported as a terminal that is
  // offline.
  EXPECT_FALSE(is_offline_error(check_isapi_response(*reply, "x").error()));
}

TEST(IsapiRequestSchedule, AnswersEveryAlgorithmTheTerminalMayAskFor) {
  struct Case {
    const char* algorithm;
    const char* qop;
  };
  // The list mixes plain and session algorithms with both kinds of qop, and the PUT has a body so
  // that auth-int has something to hash.
  for (Case c : {Case{"MD5", "auth"}, Case{"SHA-256", "auth"}, Case{"SHA-512-256", "auth-int"},
                 Case{"MD5-sess", "auth"}, Case{"SHA-256-sess", "auth,auth-int"}, Case{"", ""}}) {
    SCOPED_TRACE(std::string(c.algorithm) + "/" + c.qop);
    testing::FakeTerminal fake;
    FakeAuth auth;
    auth.algorithm = c.algorithm;
    auth.qop = c.qop;
    auth.opaque = "opaque-value";
    fake.set_auth(auth);
    auto reply = isapi_request(loopback_connection(fake.port()), "PUT", "/ISAPI/System/time", std::string("<Time/>"));
    ASSERT_TRUE(reply.ok()) << reply.error().detail;
    EXPECT_EQ(reply->status, 200);
    auto requests = fake.requests();
    // Exactly two requests mean that the first answer was right; a wrong hash would show up as a
    // third.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].authenticated);
  }
}

TEST(IsapiRequestSchedule, LowerCaseAlgorithmIsRefusedAfterOneRequest) {
  testing::FakeTerminal fake;
  FakeAuth auth;
  auth.algorithm = "md5";
  fake.set_auth(auth);
  auto reply = isapi_request(loopback_connection(fake.port()), "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Invalid ISAPI response");
  // The algorithm is judged before anything is computed, so no answer follows the challenge.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(FakeTerminalTest, SendsOnlyTheHeadersTheDeskSets) {
  // The blanks before the tag test how the type is chosen: they are skipped, and the first real
  // character marks the body as XML.
  auto reply = isapi_request(connection, "PUT", "/ISAPI/System/time", std::string("  \n<Time/>"));
  ASSERT_TRUE(reply.ok());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // HTTP libraries tend to add headers of their own, such as User-Agent or Accept. Listing what
    // is allowed catches any of them, where a list of forbidden names would miss new ones.
    std::vector<std::string> allowed = {"Host", "Content-Length", "Content-Type", "Authorization"};
    for (const auto& name : names) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << "unexpected header " << name;
    }
    // Checked on both requests, so the type is already there on the try without credentials.
    EXPECT_EQ(request.header("Content-Type"), "application/xml");
  }
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_TRUE(requests[1].header("Authorization")->starts_with("Digest "));
}

TEST_F(FakeTerminalTest, JsonBodiesAndEmptyBodiesAreSentAsJson) {
  // Without authentication each call makes one request, so the indices below match the order of
  // the calls.
  fake.set_auth(FakeAuth{.mode = FakeAuth::Mode::None});
  ASSERT_TRUE(isapi_request(connection, "POST", "/ISAPI/AccessControl/AcsEvent?format=json", std::string("{}")).ok());
  // An empty string is still a body: it is sent with length 0 and the JSON type. The std::nullopt
  // in the next call means no body, and then no type is sent.
  ASSERT_TRUE(isapi_request(connection, "PUT", "/ISAPI/AccessControl/AcsCfg?format=json", std::string("")).ok());
  ASSERT_TRUE(isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt).ok());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
  EXPECT_FALSE(requests[2].header("Content-Type").has_value());
}

TEST_F(FakeTerminalTest, KeepsOnlyAVisibleAsciiChallengeAndAnUtf8Body) {
  fake.set_auth(FakeAuth{.mode = FakeAuth::Mode::None});
  FakeReply odd = FakeReply::text("caf\xC3\xA9", 200);
  // The header value holds bytes outside ASCII, while the body of the same reply holds such bytes
  // as valid UTF-8, so one reply shows that the two are treated differently.
  odd.headers.emplace_back("WWW-Authenticate", "Digest realm=\"r\xC3\xA9\"");
  FakeReply binary = FakeReply::text("\xFF\xFE", 200);
  fake.script("GET", "/a", {odd});
  fake.script("GET", "/b", {binary});
  auto first = isapi_request(connection, "GET", "/a", std::nullopt);
  auto second = isapi_request(connection, "GET", "/b", std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, "caf\xC3\xA9");
  // An unreadable challenge is treated as absent and does not fail the request.
  EXPECT_FALSE(first->www_authenticate.has_value());
  // Bytes that are not UTF-8 give an empty body in a successful reply, so later code never has to
  // parse broken text.
  EXPECT_EQ(second->body, "");
}

TEST_F(FakeTerminalTest, LogsEveryRequest) {
  // Has to exist before the request, or the lines to be checked are written before anything
  // captures them.
  palvex::testing::LogCapture logs;
  ASSERT_TRUE(isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt).ok());
  EXPECT_TRUE(logs.contains("hikvision request"));
  EXPECT_TRUE(logs.contains("/ISAPI/System/deviceInfo"));
}

}  // namespace
}  // namespace palvex::hikvision

namespace palvex::hikvision {
namespace {

// A proxy from the environment must not take the request elsewhere.
TEST_F(FakeTerminalTest, IgnoresProxiesFromTheEnvironment) {
  // Nothing listens on this port, so a request that went through the proxy would fail instead of
  // reaching the fake.
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* name : names) setenv(name, dead_proxy.c_str(), 1);
  auto reply = isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt);
  // Comes before the assertions, because a failed ASSERT leaves the test at once and the dead
  // proxy would stay set for the tests that follow in this process.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(reply.ok()) << reply.error().detail;
  EXPECT_EQ(reply->status, 200);
  // The usual plain try and its answer both arrived directly.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace palvex::hikvision
