// Telling the same scan delivered again from another scan at the same serial:
// the log entry and the notification name one moment in several ways.
#include "hikvision/logged_event.h"

#include <gtest/gtest.h>

#include <string>

namespace palvex::hikvision {
namespace {

std::string entry(const std::string& employee, const std::string& time) {
  return R"({"serialNo":4,"major":5,"minor":75,"employeeNoString":")" + employee + R"(","time":")" + time + R"("})";
}

std::string notification(const std::string& employee, const std::string& time) {
  return R"({"dateTime":")" + time + R"(","eventType":"AccessControllerEvent","AccessControllerEvent":{"serialNo":4,)" +
         R"("employeeNoString":")" + employee + R"(","majorEventType":5,"subEventType":75}})";
}

struct LikenessCase {
  const char* name;
  std::string stored;
  std::string pushed;
  Likeness expected;
  friend void PrintTo(const LikenessCase& c, std::ostream* out) { *out << c.name; }
};

class LoggedEventTest : public ::testing::TestWithParam<LikenessCase> {};

TEST_P(LoggedEventTest, ComparesTheLoggedMomentAndThePerson) {
  EXPECT_EQ(compare_logged_events(GetParam().stored, GetParam().pushed), GetParam().expected);
  EXPECT_EQ(compare_logged_events(GetParam().pushed, GetParam().stored), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggedEventTest,
    ::testing::Values(
        LikenessCase{"the_entry_and_its_notification", entry("17", "2026-03-15T20:03:00+02:00"),
                     notification("17", "2026-03-15T20:03:00+02:00"), Likeness::Same},
        LikenessCase{"the_same_instant_in_another_offset", entry("17", "2026-03-15T20:03:00+02:00"),
                     notification("17", "2026-03-15T21:03:00+03:00"), Likeness::Same},
        LikenessCase{"the_same_wall_clock_under_another_offset", entry("17", "2026-03-15T20:03:00+02:00"),
                     notification("17", "2026-03-15T20:03:00+03:00"), Likeness::Same},
        LikenessCase{"the_same_wall_clock_joined_by_a_blank_under_another_offset",
                     entry("17", "2026-03-15T20:03:00+02:00"), notification("17", "2026-03-15 20:03:00+03:00"),
                     Likeness::Same},
        LikenessCase{"the_same_moment_with_fractions_of_a_second", entry("17", "2026-03-15T20:03:00+02:00"),
                     notification("17", "2026-03-15T20:03:00.000+02:00"), Likeness::Same},
        LikenessCase{"another_moment", entry("17", "2026-03-14T06:04:00+02:00"),
                     notification("17", "2026-03-15T20:03:00+02:00"), Likeness::Other},
        LikenessCase{"another_person_at_another_moment", entry("17", "2026-03-14T06:04:00+02:00"),
                     notification("18", "2026-03-15T20:03:00+02:00"), Likeness::Other},
        LikenessCase{"another_number_at_the_same_moment", entry("17", "2026-03-15T20:03:00+02:00"),
                     notification("0017", "2026-03-15T20:03:00+02:00"), Likeness::Unknown},
        LikenessCase{"no_time_on_one_side", entry("17", ""), notification("18", "2026-03-15T20:03:00+02:00"),
                     Likeness::Unknown},
        LikenessCase{"a_payload_that_does_not_read", "{}", notification("18", "2026-03-15T20:03:00+02:00"),
                     Likeness::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvex::hikvision
