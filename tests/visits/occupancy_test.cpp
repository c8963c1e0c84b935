// Visit reconstruction, the hourly report and the hourly_occupancy command.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "commands/visits.h"
#include "util/time.h"
#include "util/zone_child.h"
#include "visits/visit_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using testing::VisitDesk;
using testing::VisitFields;

// The parse result is dereferenced without a check, so the text must be a readable timestamp; the
// tests pass literals with an explicit offset.
int64_t at(const std::string& text) { return *util::timestamp_seconds(text); }

TEST(ReportDays, ValidatesOrdersAndCapsTheRange) {
  struct Case {
    std::string from, to, error;
    size_t days;
  };
  // Both ends count towards the days, while the limit is on the distance between them. From
  // 2024-01-01 to 2024-04-02 is 31 + 29 + 31 + 1 = 92 days apart, which gives a list of 93; one
  // day more is refused. The first case comes in reversed and still yields its 10 days.
  const Case cases[] = {
      {"2024-03-10", "2024-03-01", "", 10},
      {"2024-01-01", "2024-04-02", "", 93},
      {"2024-01-01", "2024-04-03", "Choose a range of 92 days or less.", 0},
      {"2024-02-30", "2024-03-01", "Choose a valid from date.", 0},
      {"2024-03-01", "tomorrow", "Choose a valid to date.", 0},
      {"2024-3-1", "2024-03-01", "Choose a valid from date.", 0},
      {"2024-02-28", "2024-03-01", "", 3},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> days = report_days(c.from, c.to);
    // A refused range has no value to measure, so these cases stop at the message.
    if (!c.error.empty()) {
      ASSERT_FALSE(days.ok()) << c.from;
      EXPECT_EQ(days.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(days.ok()) << c.from << " " << days.error().message;
    EXPECT_EQ(days->size(), c.days) << c.from;
  }
  // The table checks only how many days come back. This pins the days themselves, in rising order
  // and with the leap day.
  EXPECT_EQ(report_days("2024-02-28", "2024-03-01").value(),
            (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
}

// Counting members present window by window, the plain way.
std::vector<int64_t> naive_counts(const std::vector<VisitInterval>& visits, const std::vector<HourWindow>& windows) {
  // Reference result for the test below: one count per window, in the order of the windows. The
  // set holds member numbers, so a member with two visits in a window counts once.
  std::vector<int64_t> counts;
  for (const HourWindow& window : windows) {
    std::set<int64_t> present;
    for (const VisitInterval& visit : visits) {
      // Both comparisons are strict, so touching is not being present. A visit from 1000 to 3600
      // counts in the window 0 to 3600 but not in 3600 to 7200.
      if (visit.start < window.end && visit.end > window.start) present.insert(visit.palvex_user_id);
    }
    counts.push_back(static_cast<int64_t>(present.size()));
  }
  return counts;
}

TEST(CountPresentMembers, AgreesWithCountingEachWindowOnItsOwn) {
  // The fixed seed makes every run draw the same numbers, so a failing round can be repeated.
  std::mt19937_64 random(12);
  for (int round = 0; round < 40; ++round) {
    std::vector<VisitInterval> visits;
    // Each member gets 0 to 5 visits, each lasting 1 to 9000 seconds. The next one starts no
    // earlier than the last one ended, so a member's own visits never overlap, though several can
    // fall in one window. A long visit can cover parts of four hours, and late ones can lie beyond
    // the last window.
    for (int64_t member = 1; member <= 30; ++member) {
      int64_t t = static_cast<int64_t>(random() % 20000);
      const int count = static_cast<int>(random() % 6);
      for (int i = 0; i < count; ++i) {
        const int64_t start = t + static_cast<int64_t>(random() % 4000);
        const int64_t end = start + 1 + static_cast<int64_t>(random() % 9000);
        visits.push_back({"M", member, start, end});
        t = end + static_cast<int64_t>(random() % 3);  // sometimes touching
      }
    }
    // Visits are made member by member in time order. Shuffling the odd rounds checks that the
    // count does not depend on that order.
    if (round % 2 == 1) std::shuffle(visits.begin(), visits.end(), random);
    std::vector<HourWindow> windows;
    for (int64_t s = 0; s < 60000; s += 3600) windows.push_back({s, s + 3600});
    // Windows are looked up from where back-to-back hours would lie: also
    // with hours missing (as a daylight-saving change leaves them) and
    // with windows far apart.
    if (round % 4 == 1) {
      // The second erase works on the already shortened list: with hour 3 gone, positions 7 and 8
      // hold hours 8 and 9. That leaves one gap of a single hour and one of two.
      windows.erase(windows.begin() + 3);
      windows.erase(windows.begin() + 7, windows.begin() + 9);
    }
    if (round % 4 == 2) {
      windows.clear();
      // Starts are 10807 seconds apart and begin at 100, so the windows lie off the full hour with
      // 7207 uncovered seconds between them.
      for (int64_t s = 100; s < 60000; s += 3 * 3600 + 7) windows.push_back({s, s + 3600});
    }
    // Forty rounds bring each of the window layouts together with both directions, since the
    // layout repeats every 4 rounds and the reversal every 3.
    if (round % 3 == 0) std::reverse(windows.begin(), windows.end());
    ASSERT_EQ(count_present_members(visits, windows), naive_counts(visits, windows)) << "round " << round;
  }
}

// Every test gets its own signed-in desk. Rows go in through visit() first; visits() and report()
// then read them with the `now` they are given, so results do not hang on the real clock.
class OccupancyTest : public ::testing::Test {
 protected:
  VisitDesk desk;
  void visit(int64_t member, const std::string& type, const std::string& time,
             std::optional<std::string> ends = std::nullopt) {
    VisitFields fields;
    fields.palvex_user_id = member;
    fields.event_type = type;
    fields.time = time;
    fields.session_ends_at = std::move(ends);
    desk.add_visit(fields);
  }
  std::vector<VisitInterval> visits(const std::string& first_day, bool session, int64_t now) {
    // add_visit locks this same connection for itself, so a test puts its rows in before calling
    // this helper, not while the lock is held.
    auto conn = desk.desk().state()->db_conn.lock();
    // The 90 is the session length in minutes. It matters only with `session` set, where a
    // check-in at 10:40 ends by itself at 12:10.
    auto built = build_visit_intervals(*conn, first_day, 90, session, now);
    // ASSERT_* needs a function returning void, so a failure is recorded here and the caller goes
    // on with an empty list.
    EXPECT_TRUE(built.ok()) << built.error().detail;
    return built.value_or(std::vector<VisitInterval>{});
  }
  // The report of the days from `from` to `to`, visits read from `first_day`.
  HourlyReport report(const std::string& first_day, const std::string& from, const std::string& to, bool session,
                      int64_t now) {
    auto conn = desk.desk().state()->db_conn.lock();
    // The tally covers only the reported days, while the visits may begin earlier. It is handed
    // over while the visits are read and must go through that step before hourly_report uses it.
    HourTally tally{from, to};
    auto built = build_visit_intervals(*conn, first_day, 90, session, now, &tally);
    EXPECT_TRUE(built.ok()) << built.error().detail;
    auto made = hourly_report(built.value_or(std::vector<VisitInterval>{}), tally, session, now);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made.value_or(HourlyReport{});
  }
};

TEST_F(OccupancyTest, VisitsCloseAtCheckOutsAndNextCheckInsAndSkipUnreadableTimes) {
  desk.add_member(7, "Ada");
  visit(7, "check_in", "2026-03-14T08:00:00+02:00");
  visit(7, "check_in", "2026-03-14T10:00:00+02:00");
  visit(7, "check_out", "2026-03-14T11:00:00+02:00");
  visit(7, "check_out", "2026-03-14T12:00:00+02:00");  // nothing open: ignored
  visit(7, "check_in", "2026-03-14Tnoon");               // unreadable: skipped
  visit(8, "check_in", "2026-03-14T09:00:00+02:00");     // not cached, never checked out
  visit(9, "check_in", "2026-03-13T09:00:00+02:00");     // before the first day
  const int64_t now = at("2026-03-14T13:00:00+02:00");
  std::vector<VisitInterval> built = visits("2026-03-14", false, now);
  // Member 7 gives 08:00 to 10:00, closed by the next check-in, and 10:00 to 11:00, closed by the
  // check-out. Member 8 gives the third. The checks by position rely on visits being grouped by
  // member: by start time alone, the 09:00 visit would come second.
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].name, "Ada");
  EXPECT_EQ(built[0].end - built[0].start, 2 * 3600);
  EXPECT_EQ(built[1].end - built[1].start, 3600);
  EXPECT_EQ(built[2].name, "Member");
  EXPECT_EQ(built[2].end, now);
}

TEST_F(OccupancyTest, AVisitFromTheEveningBeforeCountsInTheFirstHour) {
  visit(7, "check_in", "2026-03-13T23:30:00+02:00");
  visit(7, "check_out", "2026-03-14T00:30:00+02:00");
  const int64_t now = at("2026-03-20T00:00:00+02:00");
  // Reading starts one day before the report. Read from the 14th on, the check-out at 00:30 would
  // find nothing open and the first hour would show nobody.
  HourlyReport day = report("2026-03-13", "2026-03-14", "2026-03-14", false, now);
  EXPECT_EQ(day.rows[0].occupancy, 1);
  EXPECT_EQ(day.rows[0].check_outs, 1);
  EXPECT_EQ(day.rows[0].check_ins, 0);
  EXPECT_EQ(day.rows[1].occupancy, 0);
  EXPECT_EQ(day.peak_hour, 0);
  EXPECT_EQ(day.peak_hour_count, 1);
}

TEST_F(OccupancyTest, AnOpenVisitCountsUpToTheCurrentHourOnEveryDay) {
  visit(7, "check_in", "2026-03-14T22:10:00+02:00");
  const int64_t now = at("2026-03-15T02:30:00+02:00");
  HourlyReport both = report("2026-03-13", "2026-03-14", "2026-03-15", false, now);
  // A row stands for an hour of the day, summed over the days of the report: 22 and 23 come from
  // the 14th, 0 to 2 from the 15th. Hour 2 counts because `now` is 02:30, and hour 3 has not
  // begun.
  for (int hour : {22, 23, 0, 1, 2}) EXPECT_EQ(both.rows[hour].occupancy, 1) << hour;
  EXPECT_EQ(both.rows[3].occupancy, 0);
  EXPECT_EQ(both.rows[21].occupancy, 0);
  EXPECT_EQ(both.peak_hour, 23);  // the later hour wins a tie
}

TEST_F(OccupancyTest, SessionModeEndsVisitsAndCountsTheirEndsAsCheckOuts) {
  visit(7, "check_in", "2026-03-14T10:15:00+02:00");
  visit(7, "check_out", "2026-03-14T10:20:00+02:00");  // a terminal check-out: not counted in this mode
  visit(8, "check_in", "2026-03-14T10:00:00+02:00");
  visit(8, "check_in", "2026-03-14T10:40:00+02:00");
  // The stored end wins over the session length: this visit stops at 10:35, not at 10:05 plus 90
  // minutes.
  visit(9, "check_in", "2026-03-14T10:05:00+02:00", "2026-03-14T10:35:00+02:00");
  const int64_t before_end = at("2026-03-14T11:30:00+02:00");
  HourlyReport early = report("2026-03-13", "2026-03-14", "2026-03-14", true, before_end);
  // 7's visit closes at its check-out at 10:20; 8's first visit at 10:40.
  EXPECT_EQ(early.rows[10].check_ins, 4);
  // Four check-ins but three members, as 8 came twice within the hour.
  EXPECT_EQ(early.rows[10].occupancy, 3);
  EXPECT_EQ(early.rows[10].check_outs, 3);  // 7 at 10:20, 8 at 10:40, 9 at 10:35
  EXPECT_EQ(early.rows[11].occupancy, 1);
  EXPECT_EQ(early.rows[11].check_outs, 0);  // 8's second visit ends at 12:10, after now
  // Once `now` has passed 12:10, the end of 8's second visit shows up as a check-out. The visit
  // also reaches ten minutes into hour 12, so that row counts one member present.
  const int64_t later = at("2026-03-14T13:00:00+02:00");
  HourlyReport late = report("2026-03-13", "2026-03-14", "2026-03-14", true, later);
  EXPECT_EQ(late.rows[12].check_outs, 1);
  EXPECT_EQ(late.rows[12].occupancy, 1);
}

TEST_F(OccupancyTest, TwoVisitsInOneHourCountOnceAndOddStoredHoursAreLeftOut) {
  visit(7, "check_in", "2026-03-14T10:00:00+02:00");
  visit(7, "check_out", "2026-03-14T10:10:00+02:00");
  visit(7, "check_in", "2026-03-14T10:30:00+02:00");
  visit(7, "check_out", "2026-03-14T10:50:00+02:00");
  // The day is within the report, but there is no row for hour 99.
  visit(8, "check_in", "2026-03-14 99:00:00");
  const int64_t now = at("2026-03-15T00:00:00+02:00");
  HourlyReport day = report("2026-03-13", "2026-03-14", "2026-03-14", false, now);
  EXPECT_EQ(day.rows[10].occupancy, 1);
  EXPECT_EQ(day.rows[10].check_ins, 2);
  // Summing all rows shows that the odd visit was not moved to some other hour; only 7's two
  // check-ins remain.
  int64_t check_ins = 0;
  for (const HourlyRow& row : day.rows) check_ins += row.check_ins;
  EXPECT_EQ(check_ins, 2);
}

TEST(HourWindow, ADaylightSavingDayLosesOrRepeatsOneHour) {
  util::testing::in_time_zone(util::testing::berlin_zone(), [] {
    int spring = 0;
    int autumn = 0;
    for (int hour = 0; hour < 24; ++hour) {
      // hour_window gives an empty result for an hour that has no single place on that day. In
      // spring 02:00 is skipped and in autumn it comes twice, so both days have 23 windows.
      spring += hour_window("2026-03-29", hour) ? 1 : 0;
      autumn += hour_window("2026-10-25", hour) ? 1 : 0;
    }
    EXPECT_EQ(spring, 23);
    EXPECT_FALSE(hour_window("2026-03-29", 2));
    EXPECT_EQ(autumn, 23);
    EXPECT_FALSE(hour_window("2026-10-25", 2));
    // The hour after the skipped one starts one hour after the hour before it.
    EXPECT_EQ(hour_window("2026-03-29", 3)->start - hour_window("2026-03-29", 1)->start, 3600);
    // Between 01:00 and 03:00 lie hour 1 and both runs of hour 2, so three hours pass.
    EXPECT_EQ(hour_window("2026-10-25", 3)->start - hour_window("2026-10-25", 1)->start, 3 * 3600);
  });
}

TEST(HourlyOccupancyOnADaylightSavingDay, AVisitAcrossTheSkippedHourCountsInTheHoursThatExist) {
  util::testing::in_time_zone(util::testing::berlin_zone(), [] {
    // The desk's constructor does not set the zone again, so the commands called here work in
    // Berlin time.
    VisitDesk desk;
    VisitFields in;
    in.palvex_user_id = 7;
    in.time = "2026-03-29T01:30:00+01:00";
    desk.add_visit(in);
    VisitFields out = in;
    out.event_type = "check_out";
    // In absolute time this is one hour after the check-in, 00:30 to 01:30 UTC, although the local
    // clock moved on by two. Row 2 stays at zero because that hour has no window.
    out.time = "2026-03-29T03:30:00+02:00";
    desk.add_visit(out);
    auto data = desk.data("hourly_occupancy", {{"query", {{"date_from", "2026-03-29"}, {"date_to", "2026-03-29"}}}});
    EXPECT_EQ(data["rows"][1]["occupancy"], 1);
    EXPECT_EQ(data["rows"][2]["occupancy"], 0);
    EXPECT_EQ(data["rows"][3]["occupancy"], 1);
    EXPECT_EQ(data["rows"][3]["check_outs"], 1);
  });
}

TEST(HourlyOccupancyCommand, DefaultsSwapsAndRefuses) {
  VisitDesk desk;
  const std::string today = util::local_today();
  auto both_empty = desk.data("hourly_occupancy", {{"query", json::object()}});
  EXPECT_EQ(both_empty["days"], 1);
  EXPECT_EQ(both_empty["date_from"], today);
  EXPECT_EQ(both_empty["date_to"], today);
  // There is one row per hour of the day, whatever the number of days and even without visits.
  // With nobody present there is no peak hour, hence null.
  EXPECT_EQ(both_empty["rows"].size(), 24u);
  EXPECT_TRUE(both_empty["peak_hour"].is_null());
  // Comparing the text pins the order of the keys as well as the values.
  EXPECT_EQ(both_empty["rows"][5].dump(), R"({"hour":5,"check_ins":0,"check_outs":0,"occupancy":0})");

  // Spaces around a date are dropped, and a reversed range comes back in order instead of being
  // refused.
  json swapped =
      desk.data("hourly_occupancy", {{"query", {{"date_from", " 2024-03-10 "}, {"date_to", "2024-03-01"}}}});
  EXPECT_EQ(swapped["date_from"], "2024-03-01");
  EXPECT_EQ(swapped["date_to"], "2024-03-10");
  EXPECT_EQ(swapped["days"], 10);

  auto too_long = desk.call("hourly_occupancy", {{"query", {{"date_from", "2024-01-01"}, {"date_to", "2024-04-03"}}}});
  EXPECT_EQ(too_long["message"], "Choose a range of 92 days or less.");
  // This range is refused with its own message, not the one for an unreadable from date.
  auto first_day = desk.call("hourly_occupancy", {{"query", {{"date_from", "0000-01-01"}, {"date_to", "0000-01-02"}}}});
  EXPECT_EQ(first_day["message"], "That date range could not be read.");

  // The call goes to the inner desk because the outcome's kind and text are wanted, not the reply
  // envelope, so the token is added by hand. A date left out gets a default, but an explicit null
  // is refused before the command runs.
  auto rejected = desk.desk().call("hourly_occupancy",
                                   json{{"session_token", desk.token()}, {"query", {{"date_from", nullptr}}}}.dump());
  EXPECT_EQ(rejected.kind, DispatchOutcome::Kind::Rejected);
  EXPECT_EQ(rejected.text,
            "invalid args `query` for command `hourly_occupancy`: HourlyQuery: invalid type: null, expected a string "
            "for field `date_from`");
}

}  // namespace
}  // namespace palvex::commands
