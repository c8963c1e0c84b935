/*
 * Pins the rules that interpret a scan: check-in or check-out, the denial reason, the name to show
 * and the numeric value of an employee number. They are plain functions of their arguments, tested
 * by tables without a database; the expiry cases take their dates from the clock. Letter case
 * matters for modes, directions and prompt words, but not for account and membership statuses.
 */
#include "hikvision/attendance_rules.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "util/time.h"

namespace palvex::hikvision {
namespace {

using Opt = std::optional<std::string>;

TEST(ChooseEventType, FollowsModeThenDirectionThenTheDay) {
  struct Case {
    const char* mode;
    const char* direction;
    Opt last;
    const char* expected;
  };
  // exit_only and entrance_only settle the result alone. device_direction follows "entrance" or
  // "exit"; any other direction, and any other mode, toggles on the last event: after check_in
  // comes check_out, otherwise check_in. So "both" after check_in gives check_out.
  const std::vector<Case> cases = {
      {"exit_only", "entrance", std::nullopt, "check_out"},
      {"exit_only", "both", "check_out", "check_out"},
      {"entrance_only", "exit", "check_in", "check_in"},
      {"device_direction", "entrance", "check_in", "check_in"},
      {"device_direction", "exit", std::nullopt, "check_out"},
      {"device_direction", "both", std::nullopt, "check_in"},
      {"device_direction", "both", "check_in", "check_out"},
      {"device_direction", "Entrance", "check_in", "check_out"},  // exact comparison: toggles
      {"toggle", "entrance", std::nullopt, "check_in"},
      {"toggle", "entrance", "check_in", "check_out"},
      {"toggle", "entrance", "check_out", "check_in"},
      {"", "exit", "check_in", "check_out"},
      {"Exit_Only", "exit", std::nullopt, "check_in"},  // unknown mode toggles
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_event_type(c.mode, c.direction, c.last), c.expected)
        << c.mode << " / " << c.direction << " / " << c.last.value_or("none");
  }
}

// Gives the local date some days from now, so that "yesterday" stays in the past whenever the test
// runs. The 10 characters and the terminator fit in text.
std::string day_text(int offset_days) {
  std::time_t when = std::time(nullptr) + offset_days * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

TEST(MemberDenialReason, ExplainsARestrictedMember) {
  struct Case {
    bool unrestricted;
    Opt account;
    Opt membership;
    Opt valid_until;
    Opt terminal;
    Opt expected;
  };
  const Opt none;
  // An unrestricted member gets the terminal's reason unchanged, even when there is none. For a
  // restricted member the terminal's text is ignored and the reason comes from account, membership
  // and end date. The end date is inclusive: yesterday is expired, even with a late time after it,
  // while today leaves the general "Access not allowed".
  const std::vector<Case> cases = {
      {true, "suspended", "expired", none, "Face not recognized", "Face not recognized"},
      {true, none, none, none, none, none},
      {false, "SUSPENDED", none, none, "Face not recognized", "Inactive account"},
      {false, "Inactive", "active", none, none, "Inactive account"},
      {false, "active", "Expired", none, none, "Expired membership"},
      {false, "", "", day_text(-1), none, "Expired membership"},
      {false, "", "", day_text(-1) + "T23:59:59+02:00", none, "Expired membership"},
      {false, "", "", day_text(0), none, "Access not allowed"},
      {false, "", "", "2020-01", none, "Access not allowed"},  // too short to compare
      {false, none, "suspended", none, none, "Suspended membership"},
      {false, none, "active", none, "No permission", "Access not allowed"},
      {false, none, "frozen", none, none, "Inactive membership"},
      {false, none, " active", none, none, "Inactive membership"},  // no trimming
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_denial_reason(c.unrestricted, c.account, c.membership, c.valid_until, c.terminal), c.expected)
        << c.unrestricted << " " << c.account.value_or("-") << " " << c.membership.value_or("-") << " "
        << c.valid_until.value_or("-");
  }
  // Only a missing reason is replaced by the default.
  EXPECT_EQ(denial_reason_or_default(std::nullopt), "Denied");
  EXPECT_EQ(denial_reason_or_default("No permission"), "No permission");
}

TEST(PromptNames, StripOnePromptWordAndFallBackToMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Check-out Ana Lima  ", "Ana Lima"},
      {"Check-in\u00b7 Check-out Ana", "Check-out Ana"},
      {"Check-in\u00b7Ana", "Ana"},
      {"Check-out\u00b7 Ana", "Ana"},
      {"Check-inAna", "Check-inAna"},
      {"check-in Ana", "check-in Ana"},
      {"Check-in ", "Check-in"},  // trimmed first, so no prefix is left to remove
      {"Ana", "Ana"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(strip_prompt_prefix(name), expected) << name;

  // A known name wins over the event's. Without one the event's name is stripped, and "Member" is
  // used when nothing remains.
  EXPECT_EQ(display_name(std::string("Bea"), "Check-in Other"), "Bea");
  EXPECT_EQ(display_name(std::nullopt, "Check-in Other"), "Other");
  EXPECT_EQ(display_name(std::nullopt, "   "), "Member");
}

TEST(EmployeeNumberValue, ReadsOnlyPlainSignedDecimals) {
  // The whole text must be one optional sign and digits. Leading zeros are dropped, so "007" and
  // "7" give the same number. The negative limit reaches one further than the positive:
  // -9223372036854775808 fits, 9223372036854775808 does not.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"17", 17},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {" 17", std::nullopt},
      {"17 ", std::nullopt},
      {"A17", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(employee_number_value(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace palvex::hikvision
