/*
 * Checks how timestamps without an offset, civil times and instants are converted under a given
 * TZ. Each test passes its checks as a lambda to in_time_zone, so they run with the zone named
 * there. The Berlin zone covers the daylight saving changes, HST10 a place far behind UTC, and
 * UTC0 keeps plain day arithmetic exact for the retention dates.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "util/time.h"
#include "zone_child.h"

namespace palvex::util {
namespace {

using testing::berlin_zone;
using testing::in_time_zone;

// A local time that never occurred, or occurred twice, has no single instant and is refused. The
// edges matter: 02:00:00 is already refused in both months, and 03:00:00 is the first time read
// again.
TEST(LocalTime, SpringGapAndRepeatedAutumnHourGiveNone) {
  in_time_zone(berlin_zone(), [] {
    // 2026-03-29 02:00 -> 03:00 and 2026-10-25 03:00 -> 02:00 in Berlin.
    for (const char* text : {"2026-03-29T02:30:00", "2026-03-29 02:00:00", "2026-10-25T02:30:00",
                             "2026-10-25 02:00:00", "2026-10-25T02:59:59"})
      EXPECT_FALSE(parse_timestamp(text).has_value()) << text;

    const struct {
      const char* text;
      const char* expected;
    } kept[] = {
        {"2026-03-29T01:59:59", "2026-03-29T01:59:59+01:00"},
        {"2026-03-29T03:00:00", "2026-03-29T03:00:00+02:00"},
        {"2026-10-25T01:59:59", "2026-10-25T01:59:59+02:00"},
        {"2026-10-25T03:00:00", "2026-10-25T03:00:00+01:00"},
        {"  2026-07-01 12:00:00 ", "2026-07-01T12:00:00+02:00"},
    };
    for (const auto& c : kept) {
      auto parsed = parse_timestamp(c.text);
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(rfc3339_text(*parsed), c.expected);
    }
    // An explicit offset is read as written even inside the local gap.
    EXPECT_TRUE(parse_timestamp("2026-03-29T02:30:00+01:00").has_value());
  });
}

TEST(LocalTime, FromLocalCivilTellsGapFromRepeat) {
  in_time_zone(berlin_zone(), [] {
    EXPECT_FALSE(from_local_civil({2026, 3, 29, 2, 15, 0, 0}));
    EXPECT_FALSE(from_local_civil({2026, 10, 25, 2, 15, 0, 0}));
    auto before_gap = from_local_civil({2026, 3, 29, 1, 15, 0, 0});
    ASSERT_TRUE(before_gap);
    EXPECT_EQ(before_gap->offset_seconds, 3600);
    auto after_repeat = from_local_civil({2026, 10, 25, 3, 15, 0, 0});
    ASSERT_TRUE(after_repeat);
    EXPECT_EQ(after_repeat->offset_seconds, 3600);
    // Both times are at +01:00, so the elapsed time equals the calendar difference: 210 days from
    // 29 March to 25 October, plus two hours from 01:15 to 03:15.
    EXPECT_EQ(after_repeat->unix_seconds - before_gap->unix_seconds, (210 * 24 + 2) * 3600);
  });
}

TEST(LocalTime, NowCarriesTheOffsetInForce) {
  in_time_zone(berlin_zone(), [] {
    const std::string now = now_rfc3339();
    EXPECT_TRUE(now.ends_with("+01:00") || now.ends_with("+02:00")) << now;
    auto parsed = parse_timestamp(now);
    ASSERT_TRUE(parsed);
    EXPECT_LE(std::llabs(parsed->unix_seconds - static_cast<long long>(time(nullptr))), 5);
    EXPECT_EQ(to_local(parsed->unix_seconds).offset_seconds, parsed->offset_seconds);
  });
}

TEST(LocalTime, DateKeyIsTheLocalDayOfTheInstant) {
  in_time_zone(berlin_zone(), [] {
    EXPECT_EQ(date_key("2026-01-01T23:30:00Z"), "2026-01-02");
    // In summer Berlin is two hours ahead: 22:30 UTC is 00:30 on the next day, while 21:30 UTC is
    // still 23:30 on the same one.
    EXPECT_EQ(date_key("2026-07-01T22:30:00+00:00"), "2026-07-02");
    EXPECT_EQ(date_key("2026-07-01T21:30:00+00:00"), "2026-07-01");
    EXPECT_EQ(date_key("2026-07-02T00:30:00+02:00"), "2026-07-02");
    EXPECT_EQ(date_key("2026-07-02 00:30:00"), "2026-07-02");
  });
  // Far west of UTC the day falls behind.
  in_time_zone("HST10", [] {
    // The number in a POSIX TZ string counts westward, so HST10 means -10:00 and 05:00 UTC is
    // 19:00 on the day before.
    EXPECT_EQ(date_key("2026-01-01T05:00:00Z"), "2025-12-31");
    EXPECT_EQ(to_local(0).offset_seconds, -10 * 3600);
  });
}

TEST(LocalTime, TodayAndRetentionCutoff) {
  in_time_zone("UTC0", [] {
    const auto day_of = [](time_t t) {
      struct tm parts {};
      gmtime_r(&t, &parts);
      char buf[16];
      strftime(buf, sizeof buf, "%Y-%m-%d", &parts);
      return std::string(buf);
    };
    const time_t now = time(nullptr);
    // Skip the test run that straddles midnight rather than flake.
    if (day_of(now) != day_of(now + 5)) return;
    EXPECT_EQ(local_today(), day_of(now));
    // Today is one of the kept days, so N days reach back N - 1: 30 gives the date 29 days ago.
    // Above 3650 the number is capped, and zero or less gives no cutoff.
    EXPECT_EQ(retention_cutoff_date(1), day_of(now));
    EXPECT_EQ(retention_cutoff_date(30), day_of(now - 29 * 86400));
    EXPECT_EQ(retention_cutoff_date(3650), day_of(now - 3649 * 86400));
    EXPECT_EQ(retention_cutoff_date(5000), day_of(now - 3649 * 86400));
    EXPECT_FALSE(retention_cutoff_date(0));
    EXPECT_FALSE(retention_cutoff_date(-3));
  });
}

}  // namespace
}  // namespace palvex::util
