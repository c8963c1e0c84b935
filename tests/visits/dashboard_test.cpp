// The dashboard: who is on site, today's counts, the heatmap and the
// recent visits.
#include <gtest/gtest.h>

#include "commands/occupancy_commands.h"
#include "util/time.h"
#include "util/zone_child.h"
#include "visits/visit_desk.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;
using testing::VisitDesk;
using testing::VisitFields;

// The result is dereferenced unchecked, so the text must be a readable timestamp.
int64_t at(const std::string& text) { return *util::timestamp_seconds(text); }

// GoogleTest builds a new fixture for each test, so every test starts with its own desk and sees
// only the visits it adds itself.
class DashboardTest : public ::testing::Test {
 protected:
  int64_t visit(int64_t member, const std::string& type, const std::string& time, const std::string& result = "allowed") {
    VisitFields fields;
    fields.palvex_user_id = member;
    fields.event_type = type;
    fields.time = time;
    fields.access_result = result;
    return desk.add_visit(fields);
  }
  // Takes the current time as an argument, so the expected counts do not depend on the day the
  // tests run. The connection stays locked until the function returns. A failure is recorded with
  // EXPECT, because ASSERT cannot be used in a function that returns a value, and the caller then
  // gets an empty JSON value.
  ordered_json dashboard(const std::string& now) {
    auto conn = desk.desk().state()->db_conn.lock();
    Result<Dashboard> made = dashboard_at(*conn, *desk.desk().state(), at(now));
    EXPECT_TRUE(made.ok()) << made.error().detail;
    return made.ok() ? dashboard_json(*made) : ordered_json();
  }
  VisitDesk desk;
};

TEST_F(DashboardTest, NothingRecorded) {
  ordered_json data = desk.data("get_dashboard");
  EXPECT_TRUE(data["peak_hour"].is_null());
  EXPECT_EQ(data["peak_hour_count"], 0);
  EXPECT_TRUE(data["occupants"].empty());
  EXPECT_TRUE(data["heatmap"].empty());
  EXPECT_TRUE(data["recent"].empty());
  EXPECT_EQ(data["hourly_today"].size(), 24u);
  EXPECT_EQ(data["session_duration_mins"], 90);
  // ordered_json keeps the order in which keys were inserted, so this comparison fixes the order
  // of the reply's keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"members", "active_members", "inactive_members", "checked_in",
                                            "check_ins_today", "check_outs_today", "denied_today", "peak_hour",
                                            "peak_hour_count", "occupancy_mode", "session_duration_mins",
                                            "occupants", "hourly_today", "heatmap", "recent", "sync"}));
}

TEST_F(DashboardTest, CountsTodayAndWhoIsOnSite) {
  desk.add_member(7, "Ada", "active");
  desk.add_member(8, "Bo", "");
  desk.add_member(9, std::nullopt, "frozen");
  desk.add_member(10, "Gone", "active", true, /*deleted=*/true);
  visit(7, "check_in", "2026-03-14T08:41:00+02:00");
  visit(8, "check_in", "2026-03-14T07:00:00+02:00");
  visit(8, "check_out", "2026-03-14T07:30:00+02:00");
  visit(11, "check_in", "2026-03-08T18:00:00+02:00");  // six days ago, never checked out
  visit(12, "check_in", "2026-03-05T18:00:00+02:00");  // nine days ago: beyond the window
  visit(9, "denied", "2026-03-14T09:00:00+02:00", "denied");
  visit(9, "check_in", "2026-03-13T23:59:59+02:00");
  ordered_json data = dashboard("2026-03-14T10:00:00+02:00");
  EXPECT_EQ(data["members"], 3);
  EXPECT_EQ(data["active_members"], 1);
  EXPECT_EQ(data["inactive_members"], 2);
  EXPECT_EQ(data["check_ins_today"], 2);
  EXPECT_EQ(data["check_outs_today"], 1);
  EXPECT_EQ(data["denied_today"], 1);
  ASSERT_EQ(data["checked_in"], 3);
  // Latest check-in first across days, each with its day: this morning,
  // then last night, then six days ago.
  EXPECT_EQ(data["occupants"][0].dump(),
            R"({"palvex_user_id":7,"name":"Ada","checked_in_at":"08:41","session_until":null,"checked_in_day":"2026-03-14"})");
  EXPECT_EQ(data["occupants"][1].dump(),
            R"({"palvex_user_id":9,"name":"Member","checked_in_at":"23:59","session_until":null,"checked_in_day":"2026-03-13"})");
  EXPECT_EQ(data["occupants"][2]["name"], "Member");
  EXPECT_EQ(data["occupants"][2]["checked_in_at"], "18:00");
  EXPECT_EQ(data["occupants"][2]["checked_in_day"], "2026-03-08");
  EXPECT_EQ(data["hourly_today"][8]["occupancy"], 3);
  EXPECT_EQ(data["peak_hour"], 9);
}

// No check-out is recorded here. With a 90 minute session the 09:00 check-in ends at 10:30, so the
// member is on site at 10:29 and gone at 10:31, and that end is counted as a check-out in hour 10.
TEST_F(DashboardTest, SessionModeEndsVisitsAtTheSessionLength) {
  desk.desk().set_setting("attendance_mode", "entrance_only");
  desk.add_member(7, "Ada");
  visit(7, "check_in", "2026-03-14T09:00:00+02:00");
  ordered_json during = dashboard("2026-03-14T10:29:00+02:00");
  EXPECT_EQ(during["occupancy_mode"], "session");
  ASSERT_EQ(during["occupants"].size(), 1u);
  EXPECT_EQ(during["occupants"][0]["session_until"], "10:30");
  EXPECT_EQ(during["check_outs_today"], 0);
  ordered_json after = dashboard("2026-03-14T10:31:00+02:00");
  EXPECT_TRUE(after["occupants"].empty());
  EXPECT_EQ(after["check_outs_today"], 1);
  EXPECT_EQ(after["hourly_today"][10]["check_outs"], 1);
}

TEST_F(DashboardTest, HeatmapCellsAndRecentVisits) {
  desk.add_member(7, "Ada");
  visit(7, "check_in", "2026-03-09T10:15:00+02:00");
  visit(7, "check_out", "2026-03-09T11:10:00+02:00");
  visit(7, "check_in", "2026-03-07T10:15:00+02:00");  // seven days ago: not in the heatmap
  visit(7, "check_out", "2026-03-07T10:45:00+02:00");
  // Both denied visits lack a member, so the name can come only from the raw event each one refers
  // to. The first holds a name; the second cannot be parsed, and its visit falls back to
  // "Unknown".
  desk.add_raw_event("ref-1", R"({"AccessControllerEvent":{"name":"Terminal Name"}})");
  desk.add_raw_event("ref-2", "{not json");
  VisitFields named;
  named.palvex_user_id = std::nullopt;
  named.event_type = "denied";
  named.access_result = "denied";
  named.denial_reason = "Unknown person";
  named.time = "2026-03-14T09:01:00+02:00";
  named.raw_reference = "ref-1";
  desk.add_visit(named);
  named.time = "2026-03-14T09:02:00+02:00";
  named.raw_reference = "ref-2";
  desk.add_visit(named);
  ordered_json data = dashboard("2026-03-14T12:00:00+02:00");
  // The window is today and the six days before it, 8 to 14 March. The visit from 10:15 to 11:10
  // touches hours 10 and 11 and gives each a count of one; the denied visits add no cell.
  EXPECT_EQ(data["heatmap"].dump(),
            R"([{"day":"2026-03-09","hour":10,"count":1},{"day":"2026-03-09","hour":11,"count":1}])");
  // All four visits of member 7 and the two denied ones are listed, newest first. The heatmap's
  // window does not apply here, so those of 7 March are included.
  ASSERT_EQ(data["recent"].size(), 6u);
  EXPECT_EQ(data["recent"][0].dump(),
            R"({"time":"09:02","name":"Unknown","event_type":"denied","verification_type":"face",)"
            R"("denial_reason":"Unknown person","palvex_user_id":null})");
  EXPECT_EQ(data["recent"][1]["name"], "Terminal Name");
  EXPECT_EQ(data["recent"][2]["name"], "Ada");
}

// Seven local calendar days, whatever the length of the day in between.
TEST(DashboardOnADaylightSavingWeek, EveryCalendarDayIsInTheHeatmapOnce) {
  // 29 March has only 23 hours in Berlin. Going back 24 hours from 00:30 on 30 March lands at
  // 23:30 on 28 March, so stepping by fixed seconds would miss the 29th. The visits lie just after
  // midnight to expose such a slip.
  util::testing::in_time_zone(util::testing::berlin_zone(), [] {
    // The desk is created inside the body, so it is set up and used in the child, after TZ has
    // been changed.
    VisitDesk desk;
    for (const char* day : {"2026-03-24", "2026-03-25", "2026-03-26", "2026-03-27", "2026-03-28", "2026-03-29",
                            "2026-03-30"}) {
      VisitFields in;
      in.palvex_user_id = 7;
      // Written without an offset, so the time is read in the child's zone.
      in.time = std::string(day) + " 00:05:00";
      desk.add_visit(in);
      VisitFields out = in;
      out.event_type = "check_out";
      out.time = std::string(day) + " 00:20:00";
      desk.add_visit(out);
    }
    auto conn = desk.desk().state()->db_conn.lock();
    Result<Dashboard> made = dashboard_at(*conn, *desk.desk().state(), at("2026-03-30T00:30:00+02:00"));
    ASSERT_TRUE(made.ok());
    std::vector<std::string> days;
    for (const HeatmapCell& cell : made->heatmap) days.push_back(cell.day);
    EXPECT_EQ(days, (std::vector<std::string>{"2026-03-24", "2026-03-25", "2026-03-26", "2026-03-27", "2026-03-28",
                                              "2026-03-29", "2026-03-30"}));
  });
}

}  // namespace
}  // namespace palvex::commands
