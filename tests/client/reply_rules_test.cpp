// The success rule, the body summary and the reply check shared by every
// terminal operation.
#include <gtest/gtest.h>

#include "hikvision/client.h"

namespace palvex::hikvision {
namespace {

// Sets status and body alone, so whatever else an IsapiResponse holds keeps its default and the
// tests below depend on these two values.
IsapiResponse reply(uint16_t status, std::string body) {
  IsapiResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The rows fix an order of precedence. A status outside 200 to 299 fails whatever the body says,
// then an integer statusCode at the top level decides, then one inside ResponseStatus, and
// otherwise the text rules apply. A 2xx reply in which no rule finds a refusal counts as success.
TEST(IsapiStatusOk, Table) {
  struct Case {
    uint16_t status;
    const char* body;
    bool ok;
  };
  // The row with code 1 outside and 4 inside ResponseStatus passes because the outer code wins. An
  // array is not searched, so the 4 within it has no effect. In XML an ok statusString is enough
  // even beside code 4, while the row with StatusCode 4 and the string Invalid fails. The 301 row
  // fails although its body claims code 1.
  const Case cases[] = {
      {200, "{\"statusCode\":1,\"statusString\":\"OK\"}", true},
      {200, "{\"statusCode\":4,\"statusString\":\"Invalid Operation\"}", false},
      {200, "{\"statusCode\":6,\"subStatusCode\":\"badJsonContent\"}", false},
      {200, "{\"ResponseStatus\":{\"statusCode\":1}}", true},
      {200, "{\"ResponseStatus\":{\"statusCode\":4}}", false},
      {200, "{\"statusCode\":\"4\"}", true},  // a text code falls through to the text rules
      {200, "{\"statusCode\":4.0}", true},    // so does a fraction
      {200, "{\"statusCode\":1,\"ResponseStatus\":{\"statusCode\":4}}", true},
      {200, "{\"statusCode\":18446744073709551615}", true},  // does not fit 64 signed bits
      {200, "[{\"statusCode\":4}]", true},
      {200, "<ResponseStatus><statusCode>1</statusCode></ResponseStatus>", true},
      {200, "<ResponseStatus><statusString>ok</statusString><statusCode>4</statusCode></ResponseStatus>", true},
      {200, "<ResponseStatus><StatusCode>4</StatusCode><statusString>Invalid</statusString></ResponseStatus>", false},
      {200, "", true},
      {204, "not json, no code", true},
      {299, "", true},
      {199, "", false},
      {301, "{\"statusCode\":1}", false},
      {401, "", false},
      {500, "<statusCode>1</statusCode>", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(isapi_status_ok(reply(c.status, c.body)), c.ok);
  }
}

TEST(SummarizeBody, CollapsesWhiteSpaceAndCutsAt280Characters) {
  std::string body;
  // The 30 lines collapse to 200 characters of text and 30 single spaces, 230 in all. The cut at
  // 280 therefore falls among the x characters and leaves 50 of them, so no space sits at the cut.
  for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\r\n\t  ";
  body += std::string(300, 'x');
  std::string summary = summarize_body("  \n" + body);
  EXPECT_EQ(summary.size(), 280u);
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  EXPECT_EQ(summary.find("  "), std::string::npos);
  EXPECT_TRUE(summary.starts_with("line 0 line 1 "));
}

// Each é takes two bytes in UTF-8, so 280 characters are 560 bytes. A limit counted in bytes would
// keep just 140 of them.
TEST(SummarizeBody, CountsCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "\xC3\xA9";  // é
  std::string summary = summarize_body(body);
  EXPECT_EQ(summary.size(), 560u);
  EXPECT_EQ(summary.substr(0, 4), "\xC3\xA9\xC3\xA9");
}

// Covers two shapes of secret: the value of a password key inside a nested object, and a bearer
// token inside an ordinary string value. The exact layout of the redacted text is left open.
TEST(SummarizeBody, RedactsSecrets) {
  std::string summary =
      summarize_body("{\"UserInfo\":{\"password\":\"1234\"},\n \"auth\":\"Bearer abc.def\"}");
  EXPECT_EQ(summary.find("1234"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("abc.def"), std::string::npos) << summary;
  EXPECT_NE(summary.find("[redacted]"), std::string::npos);
}

TEST(CheckIsapiResponse, TurnsRepliesIntoOutcomes) {
  EXPECT_TRUE(check_isapi_response(reply(200, "{\"statusCode\":1}"), "Could not save.").ok());
  auto unauthorized = check_isapi_response(reply(401, "whatever"), "Could not save.");
  ASSERT_FALSE(unauthorized.ok());
  // A 401 replaces the caller's message with its own, and the detail leaves the body out.
  EXPECT_EQ(unauthorized.error(), new_app_error("Authentication failed", "HTTP 401"));
  auto refused = check_isapi_response(reply(200, "{\"statusCode\":4,\n \"statusString\":\"Invalid Operation\"}"),
                                      "Could not save.");
  ASSERT_FALSE(refused.ok());
  // The line break in the body comes back as a single space, because the detail carries the
  // summarized body and not the raw one.
  EXPECT_EQ(refused.error(),
            new_app_error("Could not save.", "HTTP 200 {\"statusCode\":4, \"statusString\":\"Invalid Operation\"}"));
  auto server = check_isapi_response(reply(503, ""), "Could not save.");
  ASSERT_FALSE(server.ok());
  // The space after the status stays even when the body is empty.
  EXPECT_EQ(server.error().detail, "HTTP 503 ");
}

// A match in either the message or the detail is enough, and letter case does not matter. "Device
// busy" says nothing about the network, so the rows that use it rest on the detail alone.
TEST(IsOfflineError, Table) {
  struct Case {
    const char* message;
    const char* detail;
    bool offline;
  };
  // The last four rows describe terminals that did answer, with a refusal, an unexpected
  // certificate or an unusable reply. Counting those as offline would hide the real cause.
  const Case cases[] = {
      {"Network unreachable", "", true},
      {"network UNREACHABLE", "anything", true},
      {"Could not reach the terminal", "", true},
      {"Request timed out", "", true},
      {"Device busy", "Connection Refused", true},
      {"Device busy", "error sending request for url (http://x)", true},
      {"Device busy", "operation Timed Out", true},
      {"Device busy", "network unreachable", true},
      {"Authentication failed", "HTTP 401", false},
      {"The device time could not be updated.", "HTTP 200 {\"statusCode\":4}", false},
      {"Terminal certificate changed", "The terminal presented a different certificate", false},
      {"Invalid ISAPI response", "The terminal did not offer digest authentication.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " / " + c.detail);
    EXPECT_EQ(is_offline_error(new_app_error(c.message, c.detail)), c.offline);
  }
}

}  // namespace
}  // namespace palvex::hikvision
