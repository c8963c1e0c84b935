/*
 * Covers the two steps from a terminal's JSON to a verdict. parse_access_event accepts either an
 * envelope or a bare event and yields nothing when the JSON is unacceptable or lacks a usable
 * serial number; other fields fall back to defaults. classify_access_event then turns the major
 * code, minor code and verify mode into a verification type, an access flag, a granted flag and a
 * denial reason. Most rules are tables whose failing row is named in the message.
 */
#include "hikvision/access_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvex::hikvision {
namespace {

// Carries both an outer dateTime and an inner "time", so the tests can show that the outer one
// wins.
const char* kEnvelope = R"({"ipAddress":"10.0.0.5","dateTime":"2026-03-14T09:41:07+01:00","eventType":"AccessControllerEvent",
  "AccessControllerEvent":{"serialNo":42,"employeeNoString":"17","name":"Ana","majorEventType":5,"subEventType":75,
  "currentVerifyMode":"face","time":"ignored"}})";

TEST(ParseAccessEvent, ReadsTheNotificationEnvelope) {
  std::optional<AccessEvent> event = parse_access_event(kEnvelope);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->serial_no, 42);
  EXPECT_EQ(event->employee_no, "17");
  EXPECT_EQ(event->name, "Ana");
  EXPECT_EQ(event->major, 5);
  EXPECT_EQ(event->minor, 75);
  EXPECT_EQ(event->verify_mode, "face");
  EXPECT_EQ(event->event_time, "2026-03-14T09:41:07+01:00");
  EXPECT_EQ(event->payload["ipAddress"], "10.0.0.5");  // the envelope is kept whole

  AccessVerdict verdict = classify_access_event(event->major, event->minor, event->verify_mode);
  EXPECT_TRUE(verdict.is_access_event);
  EXPECT_TRUE(verdict.granted);
  EXPECT_EQ(verdict.verification_type, "face");
  EXPECT_FALSE(verdict.denial_reason);
}

TEST(ParseAccessEvent, ReadsABareEventAndItsOwnTimes) {
  // A bare event has no envelope around it, so its own dateTime is read, ahead of "time".
  auto event = parse_access_event(R"({"serialNo":7,"dateTime":"2026-01-01 10:00:00","time":"t"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_time, "2026-01-01 10:00:00");
  // A dateTime that is not text is passed over and "time" is used instead.
  event = parse_access_event(R"({"serialNo":7,"dateTime":5,"time":"t"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_time, "t");
  // In the envelope the event's own dateTime is not read.
  event = parse_access_event(R"({"AccessControllerEvent":{"serialNo":7,"dateTime":"inner","time":"t"}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_time, "t");
}

// serial_json is raw JSON text, so "\"42\"" is a JSON string and not a number. No expected value
// means that the whole event is refused.
struct SerialCase {
  const char* serial_json;
  std::optional<int64_t> expected;
};

TEST(ParseAccessEvent, AcceptsOnlyIntegerSerialsInRange) {
  // The spelling counts as well as the value: 42.0 and 1e2 are whole numbers but are written as
  // floating point, so they are refused. The largest accepted serial is 2^63 - 1.
  const std::vector<SerialCase> cases = {
      {"42", 42},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"42.0", std::nullopt},
      {"\"42\"", std::nullopt},
      {"9223372036854775808", std::nullopt},  // 2^63
      {"1e2", std::nullopt},
      {"null", std::nullopt},
  };
  for (const SerialCase& c : cases) {
    const std::string body = std::string(R"({"AccessControllerEvent":{"serialNo":)") + c.serial_json + "}}";
    std::optional<AccessEvent> event = parse_access_event(body);
    if (c.expected) {
      ASSERT_TRUE(event) << c.serial_json;
      EXPECT_EQ(event->serial_no, c.expected) << c.serial_json;
    } else {
      EXPECT_FALSE(event) << c.serial_json;
    }
  }
  EXPECT_FALSE(parse_access_event(R"({"AccessControllerEvent":{"employeeNoString":"17"}})"));
  EXPECT_FALSE(parse_access_event("not json"));
  // Valid JSON, but an array has no members to read.
  EXPECT_FALSE(parse_access_event("[1,2]"));
}

TEST(ParseAccessEvent, EmployeeNumberPrefersTheStringKeyWhateverItsType) {
  // The presence of employeeNoString decides, not its usefulness: with null there, the 17 under
  // employeeNo is ignored and the result is empty. Text is kept as it is, including zeros and
  // spaces, and a number becomes its decimal text.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("employeeNoString":null,"employeeNo":17)", ""},
      {R"("employeeNo":17)", "17"},
      {R"("employeeNo":"0017")", "0017"},
      {R"("employeeNoString":" 17 ")", " 17 "},
      {R"("employeeNoString":123)", "123"},
      {R"("employeeNoString":true)", ""},
  };
  for (const auto& [members, expected] : cases) {
    // Builds, for example, {"serialNo":1,"employeeNo":17}; the serial is needed for the event to
    // parse at all.
    auto event = parse_access_event(std::string(R"({"serialNo":1,)") + members + "}");
    ASSERT_TRUE(event) << members;
    EXPECT_EQ(event->employee_no, expected) << members;
  }
}

TEST(ParseAccessEvent, EventCodesFallBackOnlyWhenTheFirstKeyIsAbsent) {
  // With neither spelling of a code present, major defaults to 5 and minor to 0.
  auto event = parse_access_event(R"({"serialNo":1})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->major, 5);
  EXPECT_EQ(event->minor, 0);
  event = parse_access_event(R"({"serialNo":1,"majorEventType":"3","major":3,"subEventType":-3})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->major, 5);  // wrong type gives the default, "major" is not consulted
  EXPECT_EQ(event->minor, -3);
  // The short names are read here because the long ones are absent.
  event = parse_access_event(R"({"serialNo":1,"major":3,"minor":22})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->major, 3);
  EXPECT_EQ(event->minor, 22);
}

TEST(ParseAccessEvent, RefusesJsonThatEndsBeforeItsBytes) {
  const std::string event = R"({"serialNo":1,"employeeNoString":"5"})";
  EXPECT_TRUE(parse_access_event(event));
  // std::string keeps its length past a NUL byte. A parser that stopped at the NUL would accept
  // the first object and silently drop the rest.
  EXPECT_FALSE(parse_access_event(event + '\0' + "{\"serialNo\":2}"));
  EXPECT_FALSE(parse_access_event(event + '\0'));
}

TEST(ParseAccessEvent, RefusesDeeplyNestedDocuments) {
  // The document is well formed, and 200 arrays inside the object are refused for depth alone. The
  // accepted one below nests 6 levels; the exact limit is not pinned.
  std::string deep = R"({"serialNo":1,"x":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(parse_access_event(deep));
  EXPECT_TRUE(parse_access_event(R"({"serialNo":1,"x":[[[{"y":[1]}]]]})"));
}

// One row of the code table. reason is empty both for a granted scan and for an event that is not
// an access event, so the two flags are needed to tell them apart.
struct ClassifyCase {
  int64_t major;
  int64_t minor;
  const char* mode;
  const char* type;
  bool access;
  bool granted;
  std::optional<std::string> reason;
};

TEST(ClassifyAccessEvent, FollowsTheCodeTable) {
  // Under major 5 an unlisted minor such as 0, -3 or 29 is a denied access, while 21, 22, 28 and
  // the major 3 row are no access events. A recognised word in the mode overrides the type from
  // the code, ignoring case: minor 1 alone gives card, but with "cardOrFINGERprint" it gives
  // fingerprint.
  const std::vector<ClassifyCase> cases = {
      {5, 1, "", "card", true, true, std::nullopt},
      {5, 2, "", "card", true, true, std::nullopt},
      {5, 38, "", "fingerprint", true, true, std::nullopt},
      {5, 75, "", "face", true, true, std::nullopt},
      {5, 181, "", "unknown", true, true, std::nullopt},
      {5, 180, "", "unknown", true, false, "Access denied"},
      {5, 182, "", "unknown", true, false, "Access denied"},
      {5, 3, "", "unknown", true, false, "Authentication failed"},
      {5, 5, "", "unknown", true, false, "Authentication failed"},
      {5, 6, "", "unknown", true, false, "No permission"},
      {5, 7, "", "unknown", true, false, "Invalid access period"},
      {5, 8, "", "card", true, false, "Expired credential"},
      {5, 9, "", "card", true, false, "Unknown person"},
      {5, 39, "", "fingerprint", true, false, "Fingerprint not recognized"},
      {5, 76, "", "face", true, false, "Face not recognized"},
      {5, 77, "", "face", true, false, "Face not recognized"},
      {5, 21, "", "unknown", false, false, std::nullopt},
      {5, 22, "", "unknown", false, false, std::nullopt},
      {5, 28, "", "unknown", false, false, std::nullopt},
      {5, 29, "", "unknown", true, false, "Access denied"},
      {5, 0, "", "unknown", true, false, "Access denied"},
      {5, -3, "", "unknown", true, false, "Access denied"},
      {3, 1, "", "card", false, false, std::nullopt},
      {5, 1, "cardOrFINGERprint", "fingerprint", true, true, std::nullopt},
      {5, 1, "cardOrFaceOrPw", "face", true, true, std::nullopt},
      {5, 4, "password", "password", true, false, "Access denied"},
  };
  for (const ClassifyCase& c : cases) {
    AccessVerdict verdict = classify_access_event(c.major, c.minor, c.mode);
    // Adds the codes, such as "5/38/", to any failure in this round, since the four checks carry
    // no message.
    SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.minor) + "/" + c.mode);
    EXPECT_EQ(verdict.verification_type, c.type);
    EXPECT_EQ(verdict.is_access_event, c.access);
    EXPECT_EQ(verdict.granted, c.granted);
    EXPECT_EQ(verdict.denial_reason, c.reason);
  }
}

}  // namespace
}  // namespace palvex::hikvision
