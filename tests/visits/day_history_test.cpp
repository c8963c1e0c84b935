// A member's visits per day: the day rules in both modes, the range and
// retention rules, the filter and paging.
#include <gtest/gtest.h>

#include "commands/clock_text.h"
#include "commands/day_history.h"
#include "util/time.h"
#include "visits/visit_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using testing::VisitDesk;
using testing::VisitFields;

// A check-in on 14 March at the given HH:MM. If `ends` is set, it is a stored session end and is
// used instead of the check-in time plus the session length.
DayEvent in(const std::string& clock, std::optional<std::string> ends = std::nullopt) {
  return {"2026-03-14T" + clock + ":00+02:00", true, std::move(ends)};
}
DayEvent out(const std::string& clock) { return {"2026-03-14T" + clock + ":00+02:00", false, std::nullopt}; }
int64_t at(const std::string& clock) { return *util::timestamp_seconds("2026-03-14T" + clock + ":00+02:00"); }

// Without sessions a visit lasts until the next event of the day. With sessions each check-in also
// ends by itself after 90 minutes, and that end counts as a check-out although none was recorded.
TEST(MemberDayRow, TheDayRulesInBothModes) {
  struct Case {
    std::string name;
    std::vector<DayEvent> events;
    bool session;
    bool today;
    std::string now;
    std::string in_time;
    // Empty when nothing follows the check-in. An open row can still have a value: with check-ins
    // at 08:00 and 10:00 and no check-out it is 10:00, and the 120 minutes run up to there.
    std::optional<std::string> out_time;
    int64_t minutes, check_ins, check_outs;
    bool open;
  };
  // In "session cut by a check-in" the first visit gives 30 minutes and the second a full 90, from
  // 08:30 to 10:00, hence 120 minutes and two check-outs. A real check-out after the session's end
  // wins over it: 08:00 to 11:00 is 180 minutes, not 90.
  const Case cases[] = {
      {"in and out", {in("08:00"), out("09:30")}, false, false, "23:00", "08:00", "09:30", 90, 1, 1, false},
      {"open today", {in("08:00")}, false, true, "08:45", "08:00", std::nullopt, 45, 1, 0, true},
      {"open on an earlier day", {in("08:00")}, false, false, "23:00", "08:00", std::nullopt, 0, 1, 0, true},
      {"two check-ins", {in("08:00"), in("10:00")}, false, false, "23:00", "08:00", "10:00", 120, 2, 0, true},
      {"session ends", {in("08:00")}, true, false, "23:00", "08:00", "09:30", 90, 1, 1, false},
      {"session still running", {in("08:00")}, true, true, "08:20", "08:00", std::nullopt, 20, 1, 0, true},
      {"session cut by a check-in",
       {in("08:00"), in("08:30")}, true, false, "23:00", "08:00", "10:00", 120, 2, 2, false},
      {"stored session end", {in("08:00", "2026-03-14T08:40:00+02:00")}, true, false, "23:00", "08:00", "08:40", 40, 1,
       1, false},
      {"check-out beyond the session", {in("08:00"), out("11:00")}, true, false, "23:00", "08:00", "11:00", 180, 1, 1,
       false},
      {"under a minute", {in("08:00"), {"2026-03-14T08:00:40+02:00", false, std::nullopt}}, false, false, "23:00",
       "08:00", "08:00", 0, 1, 1, false},
      // An unreadable time is left out instead of counting from 1970.
      {"unreadable check-out", {in("08:00"), {"2026-03-14Tlate", false, std::nullopt}, out("09:00")}, false, false,
       "23:00", "08:00", "09:00", 60, 1, 1, false},
      {"unreadable check-in", {{"2026-03-14 morning", true, std::nullopt}, in("09:00"), out("09:10")}, false, false,
       "23:00", "09:00", "09:10", 10, 1, 1, false},
  };
  for (const Case& c : cases) {
    // The current time matters only when the row is for today: an open visit from 08:00 seen at
    // 08:45 counts 45 minutes, while on an earlier day it counts none, whatever the time passed
    // here.
    std::optional<MemberDayRow> row = member_day_row("2026-03-14", c.events, c.session, 90, c.today, at(c.now));
    // Stops the test here, because the lines below dereference the row.
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->in_time, c.in_time) << c.name;
    EXPECT_EQ(row->out_time, c.out_time) << c.name;
    EXPECT_EQ(row->duration_minutes, c.minutes) << c.name;
    EXPECT_EQ(row->check_ins, c.check_ins) << c.name;
    EXPECT_EQ(row->check_outs, c.check_outs) << c.name;
    EXPECT_EQ(row->open_session, c.open) << c.name;
  }
  // A row needs at least one readable check-in. A lone check-out gives none, and neither does a
  // check-in whose time cannot be read.
  EXPECT_FALSE(member_day_row("2026-03-14", {out("09:00")}, false, 90, false, at("23:00")));
  EXPECT_FALSE(member_day_row("2026-03-14", {{"2026-03-14 nine", true, std::nullopt}}, false, 90, false, 0));
}

TEST(ClockTexts, LabelsAndFallbacks) {
  // A part that is zero is dropped, so 120 is "2h" and 135 is "2h 15m", but zero itself stays
  // "0m". Negative minutes are shown as zero.
  const std::pair<int64_t, std::string> labels[] = {{0, "0m"}, {59, "59m"}, {60, "1h"}, {120, "2h"},
                                                    {135, "2h 15m"}, {-3, "0m"}};
  for (const auto& [minutes, label] : labels) EXPECT_EQ(duration_label(minutes), label) << minutes;
  EXPECT_EQ(event_clock_text("2026-03-14T07:05:00Z"), "09:05");  // shown in local time
  // Text that is no timestamp is shown as it stands, unless a clock time can be taken from it as
  // in the next case.
  EXPECT_EQ(event_clock_text("late"), "late");
  EXPECT_EQ(event_clock_text("2026-03-14T07:05 local"), "07:05");
  EXPECT_EQ(instant_clock_text(*util::timestamp_seconds("2026-03-14T23:59:59+02:00")), "23:59");
  // An instant too large for a calendar date is shown as a dash.
  EXPECT_EQ(instant_clock_text(INT64_MAX), "\u2014");
}

class DayHistoryTest : public ::testing::Test {
 protected:
  // Keeps the id of the member's record, which the queries ask for; the visits are stored under
  // the member number 7 instead.
  void SetUp() override { member = desk.add_member(7, "Ada"); }
  void visit(const std::string& type, const std::string& time) {
    VisitFields fields;
    fields.palvex_user_id = 7;
    fields.event_type = type;
    fields.time = time;
    desk.add_visit(fields);
  }
  // The query is passed by value, so adding the member id does not change the caller's object.
  nlohmann::ordered_json history(json query) {
    query["member_id"] = member;
    return desk.data("member_day_history", {{"query", query}});
  }
  // Counts in whole calendar days, not seconds, so a day of 23 or 25 hours does not shift the
  // result.
  std::string days_ago(int n) {
    return *util::date_key_of_day(*util::day_number(util::local_today()) - n);
  }
  VisitDesk desk;
  int64_t member = 0;
};

TEST_F(DayHistoryTest, RangeDefaultsAndRetention) {
  const std::string today = util::local_today();
  auto all = history(json::object());
  EXPECT_EQ(all["date_from"], "1970-01-01");
  EXPECT_EQ(all["date_to"], today);
  EXPECT_TRUE(all["kept_from"].is_null());
  EXPECT_EQ(all["occupancy_mode"], "toggle");
  // An end date in the future is pulled back to today.
  EXPECT_EQ(history({{"date_to", "9999-01-01"}})["date_to"], today);

  desk.desk().set_setting("attendance_retention_days", "30");
  desk.desk().set_setting("attendance_mode", "entrance_only");
  auto kept = history({{"date_from", "2000-01-01"}});
  // Thirty kept days include today, so the oldest one is 29 days back. The requested start in the
  // year 2000 is raised to it.
  EXPECT_EQ(kept["kept_from"], days_ago(29));
  EXPECT_EQ(kept["date_from"], days_ago(29));
  EXPECT_EQ(kept["retention_days"], 30);
  EXPECT_EQ(kept["occupancy_mode"], "session");
  // Spaces around a date are ignored. A start later than the end is moved to the end, so today
  // becomes the day three days ago.
  EXPECT_EQ(history({{"date_from", " " + today + " "}, {"date_to", days_ago(3)}})["date_from"], days_ago(3));

  auto unknown = desk.call("member_day_history", {{"query", {{"member_id", member + 99}}}});
  EXPECT_EQ(unknown["message"], "That member is not in the local cache.");
  // Goes past history(), which would fill in the member id, to show how arguments without it are
  // turned down.
  auto missing = desk.desk().call("member_day_history", json{{"session_token", desk.token()}, {"query", json::object()}}.dump());
  EXPECT_EQ(missing.text, "invalid args `query` for command `member_day_history`: MemberDayQuery: missing field `member_id`");
}

TEST_F(DayHistoryTest, StatusFilterTotalsAndPaging) {
  for (int day = 1; day <= 30; ++day) {
    char date[16];
    std::snprintf(date, sizeof date, "2025-04-%02d", day);
    visit("check_in", std::string(date) + "T08:00:00+02:00");
    // Every third day stays open, which leaves 20 complete days of 60 minutes and 10 open ones
    // that count none.
    if (day % 3 != 0) visit("check_out", std::string(date) + "T09:00:00+02:00");
  }
  visit("check_out", "2025-05-01T09:00:00+02:00");  // a day with only a check-out has no row
  auto first = history(json::object());
  EXPECT_EQ(first["total"], 30);
  EXPECT_EQ(first["rows"].size(), 25u);
  EXPECT_EQ(first["rows"][0]["day"], "2025-04-30");
  // The total covers every matching row, not just the page: the 25 rows shown run from 30 down to
  // 6 April and hold only 16 complete days, or 960 minutes, yet 1200 is expected.
  EXPECT_EQ(first["total_minutes"], 20 * 60);
  EXPECT_EQ(first["rows"][1].dump(),
            R"({"day":"2025-04-29","in_time":"08:00","out_time":"09:00","duration_minutes":60,"duration_label":"1h",)"
            R"("check_ins":1,"check_outs":1,"open_session":false})");
  auto open = history({{"status", " open "}});
  EXPECT_EQ(open["total"], 10);
  EXPECT_EQ(open["total_minutes"], 0);
  // A large limit and a negative offset are accepted; the offset then acts as zero, since all 20
  // rows come back.
  auto complete = history({{"status", "complete"}, {"limit", 1000}, {"offset", -4}});
  EXPECT_EQ(complete["total"], 20);
  EXPECT_EQ(complete["rows"].size(), 20u);
  // Past the last row the page is empty but the total stays, so a pager can still find its way
  // back.
  auto beyond = history({{"offset", 40}});
  EXPECT_EQ(beyond["total"], 30);
  EXPECT_TRUE(beyond["rows"].empty());
  EXPECT_EQ(history({{"limit", 2}, {"offset", 29}})["rows"].size(), 1u);
}

}  // namespace
}  // namespace palvex::commands
