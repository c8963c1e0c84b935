#include "sync/service_request.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/scripted_http_server.h"
#include "support/test_support.h"

namespace palvex::sync {
namespace {

using fakes::AfterReply;
using fakes::ScriptedHttpServer;
using nlohmann::json;

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(UrlText, JoinUrl) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://a.example", "api/v1/health", "https://a.example/api/v1/health"},
      {"https://a.example/", "/api/v1/health", "https://a.example/api/v1/health"},
      {"  https://a.example///  ", "  ///members  ", "https://a.example/members"},
      {"https://a.example/base", "", "https://a.example/base/"},
      {"", "path", "/path"},
  };
  for (const auto& [base, path, expected] : cases) {
    EXPECT_EQ(join_url(base, path), expected) << base << " + " << path;
  }
}

TEST(UrlText, NormalizeCloudUrl) {
  const std::vector<TextCase> cases = {
      {"  https://cloud.example/api/v1/health/  ", "https://cloud.example"},
      {"https://cloud.example/health", "https://cloud.example"},
      {"https://cloud.example/api/v1/health/api/v1/health", "https://cloud.example"},
      {"https://cloud.example/api/v1/health/health", "https://cloud.example/api/v1"},
      {"https://cloud.example/api/v1", "https://cloud.example/api/v1"},
      {"https://cloud.example///", "https://cloud.example"},
      {"   ", ""},
      {"/health", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cloud_url(c.input), c.expected) << c.input;
}

TEST(UrlText, NormalizePalvexBaseUrl) {
  const std::vector<TextCase> cases = {
      {"https://members.example/backend/api/v1/terminal/health/", "https://members.example/backend/api/v1/terminal"},
      {" https://members.example/api/v1 ", "https://members.example/api/v1"},
      {"https://members.example/health/health//", "https://members.example"},
      {"https://members.example/api/v1/health", "https://members.example/api/v1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_palvex_base_url(c.input), c.expected) << c.input;
}

TEST(UrlText, PercentEncode) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"10:00:00+04:00", "10%3A00%3A00%2B04%3A00"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"/?&=%", "%2F%3F%26%3D%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.input), c.expected) << c.input;
}

TEST(UrlText, LoggableUrlDropsCredentialsAndQuery) {
  const std::vector<TextCase> cases = {
      {"https://user:secret@members.example/api?updated_since=x&token=y", "https://members.example/api"},
      {"https://members.example/api#frag", "https://members.example/api"},
      {"http://a@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://members.example/path@with-at?x", "https://members.example/path@with-at"},
      {"not a url?q", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.input), c.expected) << c.input;
}

TEST(UrlText, TokenTravelsOnlyOverHttpsOrToThisComputer) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://cloud.example", true},
      {"HTTPS://cloud.example/api", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:3000/x", true},
      {"http://[::1]:9000", true},
      {"http://cloud.example", false},
      {"http://192.168.1.10/palvex-system/cloud-api", false},
      {"http://127.0.0.1.example.com", false},
      {"ftp://127.0.0.1", false},
      {"no scheme at all", false},
  };
  for (const auto& [url, allowed] : cases) {
    const Status status = check_token_url(url);
    EXPECT_EQ(status.ok(), allowed) << url;
    if (!allowed && url.rfind("http://", 0) == 0) {
      EXPECT_NE(status.error().message.find("https"), std::string::npos);
    }
  }
}

// Restores the process-wide transport limits after a test shortens them.
class ScopedLimits {
 public:
  explicit ScopedLimits(ServiceLimits limits) : saved_(service_limits()) { set_service_limits(limits); }
  ~ScopedLimits() { set_service_limits(saved_); }

 private:
  ServiceLimits saved_;
};

ServiceLimits short_limits() {
  ServiceLimits limits;
  limits.total_timeout = std::chrono::milliseconds(400);
  limits.connect_timeout = std::chrono::milliseconds(400);
  return limits;
}

std::string reply(const std::string& status_line, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

class ServiceRequestTest : public ::testing::Test {
 protected:
  Result<json> get() { return service_request("GET", server.base_url() + "/api/v1/health", std::nullopt, std::nullopt); }
  ScriptedHttpServer server;
};

TEST_F(ServiceRequestTest, RepliesBecomeValuesOrFixedMessages) {
  const std::string nested = std::string(400'000, '[') + std::string(400'000, ']');
  struct Case {
    std::string bytes;
    std::optional<json> value;
    std::string message;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {reply("200 OK", R"({"b":1})"), json{{"b", 1}}, "", ""},
      {reply("200 OK", ""), json{{"success", true}}, "", ""},
      {reply("200 OK", " \r\n\t "), json{{"success", true}}, "", ""},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", json{{"success", true}}, "", ""},
      {reply("401 Unauthorized", R"({"error":"bad token"})"), std::nullopt, "The service rejected the token.", "HTTP 401"},
      {reply("500 Internal Server Error", R"({"error":"Database down"})"), std::nullopt, "Database down", "HTTP 500"},
      {reply("500 Internal Server Error", R"({"error":{"text":"x"}})"), std::nullopt,
       "The service returned an unexpected response.", "HTTP 500"},
      {reply("500 Internal Server Error", R"({"error":7})"), std::nullopt,
       "The service returned an unexpected response.", "HTTP 500"},
      {reply("503 Service Unavailable", "<html>busy</html>"), std::nullopt,
       "The service returned an unexpected response.", "HTTP 503"},
      {reply("302 Found", "", "Location: /elsewhere\r\n"), std::nullopt,
       "The service returned an unexpected response.", "HTTP 302"},
      {reply("200 OK", "<html>not json</html>"), std::nullopt, "The service response could not be read.", ""},
      // Nesting deeper than any service document is not read at all.
      {reply("200 OK", nested), std::nullopt, "The service response could not be read.", ""},
      {reply("500 Internal Server Error", nested), std::nullopt, "The service returned an unexpected response.",
       "HTTP 500"},
  };
  for (const auto& c : cases) {
    server.script(c.bytes);
    const auto result = get();
    if (c.value) {
      ASSERT_TRUE(result.ok()) << c.bytes << " -> " << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok()) << c.bytes;
      EXPECT_EQ(result.error().message, c.message) << c.bytes;
      if (!c.detail.empty()) {
        EXPECT_EQ(result.error().detail, c.detail) << c.bytes;
      }
    }
  }
}

TEST_F(ServiceRequestTest, RedirectIsNotFollowed) {
  ScriptedHttpServer target;
  target.script(reply("200 OK", R"({"ok":true})"));
  server.script(reply("307 Temporary Redirect", "", "Location: " + target.base_url() + "/api/v1/health\r\n"));
  const auto result = get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().detail, "HTTP 307");
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(ServiceRequestTest, BodyCutOffMidwayIsATransportFailure) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string bytes;
    AfterReply after;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head + "Content-Length: 200\r\n\r\n{\"members\":[", AfterReply::Close, "Could not reach the service."},
      {head + "Content-Length: 200\r\n\r\n{\"members\":[", AfterReply::Reset, "Could not reach the service."},
      {head + "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"members\":[\r\n", AfterReply::Close,
       "Could not reach the service."},
      {head + "Content-Length: 200\r\n\r\n{\"members\":[", AfterReply::Hold, "The service timed out."},
  };
  ScopedLimits limits(short_limits());
  for (const auto& c : cases) {
    server.script(c.bytes, c.after);
    const auto result = get();
    ASSERT_FALSE(result.ok()) << c.bytes;
    EXPECT_EQ(result.error().message, c.message) << c.bytes;
    EXPECT_FALSE(result.error().detail.empty());
  }
}

TEST_F(ServiceRequestTest, ServerThatNeverAnswersTimesOut) {
  ScopedLimits limits(short_limits());
  server.script("", AfterReply::Hold);
  const auto result = get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "The service timed out.");
}

TEST_F(ServiceRequestTest, UnreachableOrUnusableUrls) {
  // A port on loopback where nothing listens: bind one, note it, close it.
  int closed_port;
  {
    ScriptedHttpServer gone;
    closed_port = gone.port();
  }
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", std::string("::not a url::"),
                                std::string("file:///etc/passwd")}) {
    const auto result = service_request("GET", url, std::nullopt, std::nullopt);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().message, "Could not reach the service.") << url;
  }
}

TEST_F(ServiceRequestTest, ReplyLargerThanTheCapIsAnError) {
  ServiceLimits limits;
  limits.max_reply_bytes = 1024;
  ScopedLimits scoped(limits);
  server.script(reply("200 OK", "[" + std::string(4000, ' ') + "]"));
  const auto result = get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "The service response could not be read.");
}

TEST_F(ServiceRequestTest, SendsMethodTokenAndSortedJsonBody) {
  server.script(reply("200 OK", R"({"success":true})"));
  const json body = {{"zeta", 1}, {"alpha", "a"}};
  const auto result = service_request("POST", server.base_url() + "/api/v1/attendance/batch", "tok-123", body);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_EQ(request.rfind("POST /api/v1/attendance/batch HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\n\r\n{\"alpha\":\"a\",\"zeta\":1}"), std::string::npos);
}

TEST_F(ServiceRequestTest, GetWithoutTokenOrBodySendsNeither) {
  server.script(reply("200 OK", "{}"));
  ASSERT_TRUE(get().ok());
  const std::string request = server.requests().at(0);
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
  EXPECT_EQ(request.find("Content-Type"), std::string::npos);
}

TEST_F(ServiceRequestTest, TokenThatWouldSplitAHeaderIsRefusedUnsent) {
  server.script(reply("200 OK", "{}"));
  for (const std::string& token : {std::string("abc\r\nX-Evil: 1"), std::string("abc\ndef"), std::string("abc\rdef"),
                                  std::string("abc\0def", 7)}) {
    const auto result = service_request("GET", server.base_url() + "/x", token, std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Could not reach the service.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceRequestTest, TokenIsNeverSentOverPlainHttpToAnotherHost) {
  server.script(reply("200 OK", "{}"));
  // 0.0.0.0 is not a loopback name; were it contacted, the traffic would stay
  // on this machine and show up here.
  const std::string url = "http://0.0.0.0:" + std::to_string(server.port()) + "/api/v1/attendance/batch";
  const auto refused = service_request("POST", url, "tok", json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("https"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  // Without a token the same address may be probed.
  EXPECT_TRUE(service_request("GET", url, std::nullopt, std::nullopt).ok());
}

TEST_F(ServiceRequestTest, ProxyFromTheEnvironmentIsIgnored) {
  ScriptedHttpServer proxy;
  proxy.script(reply("200 OK", R"({"via":"proxy"})"));
  server.script(reply("200 OK", R"({"via":"direct"})"));
  const std::string proxy_url = proxy.base_url();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(name, proxy_url.c_str(), 1);
  const auto result = get();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)["via"], "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ServiceRequestTest, LogLineShowsNeitherQueryNorCredentials) {
  testing::LogCapture capture;
  server.script(reply("200 OK", "[]"));
  const std::string url = "http://member:pw@127.0.0.1:" + std::to_string(server.port()) +
                          "/members?updated_since=2024-01-01T10%3A00%3A00%2B04%3A00";
  ASSERT_TRUE(service_request("GET", url, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(capture.contains("api request"));
  EXPECT_TRUE(capture.contains("127.0.0.1:" + std::to_string(server.port()) + "/members"));
  EXPECT_FALSE(capture.contains("updated_since"));
  EXPECT_FALSE(capture.contains("pw@"));
}

TEST_F(ServiceRequestTest, RawTextKeepsTheBodyForStrictReaders) {
  server.script(reply("200 OK", R"({"id":1,"id":2})"));
  const auto text = service_request_text("GET", server.base_url() + "/m", std::nullopt, std::nullopt);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":1,"id":2})");
}

}  // namespace
}  // namespace palvex::sync
