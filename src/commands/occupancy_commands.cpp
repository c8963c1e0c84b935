#include "commands/occupancy_commands.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/clock_text.h"
#include "commands/visit_names.h"
#include "db/conditions.h"
#include "db/store.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;

// The heatmap covers today and the six days before it. This must not exceed the number of day keys
// dashboard_at builds, which is kVisitDaysRead + 1.
constexpr int kHeatmapDays = 7;
// Visits are read from this many days before today, so that an open visit
// begun in the last week still counts.
constexpr int kVisitDaysRead = 8;

AppError unreadable_range() { return new_app_error("That date range could not be read."); }

// Hour 0 is a real peak and must stay distinct from having none: the test is on presence, so a
// peak at midnight gives 0 and an empty optional gives null.
ordered_json peak_json(const std::optional<int>& hour) { return hour ? ordered_json(*hour) : ordered_json(nullptr); }

}  // namespace

// Reads the dates as plain text and does not judge them; blanks, defaults, order and validity are
// left to hourly_occupancy.
Result<HourlyQuery> read_hourly_query(const FieldReader& fields) {
  HourlyQuery query;
  PV_ASSIGN_OR_RETURN(query.date_from, fields.text_or("date_from", ""));
  PV_ASSIGN_OR_RETURN(query.date_to, fields.text_or("date_to", ""));
  return query;
}

// Settles the range first, then reads visits from one day earlier than the range, and lets
// hourly_report count them against the tally of the requested days.
Result<HourlyOccupancy> hourly_occupancy(AppState& state, std::string_view session_token, const HourlyQuery& query) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  HourlyOccupancy out;
  out.date_from = std::string(util::trim_unicode(query.date_from));
  out.date_to = std::string(util::trim_unicode(query.date_to));
  if (out.date_from.empty()) out.date_from = util::local_today();
  if (out.date_to.empty()) out.date_to = util::local_today();
  // This compares text, which matches calendar order only for zero-padded year-month-day dates:
  // "2024-05-10" to "2024-05-03" becomes 3 to 10 May. It runs after the defaults, so a future
  // start with an empty end is swapped with today as well.
  if (out.date_from > out.date_to) std::swap(out.date_from, out.date_to);
  PV_ASSIGN_OR_RETURN(std::vector<std::string> days, report_days(out.date_from, out.date_to));
  out.days = static_cast<int64_t>(days.size());

  // A visit begun the evening before the range counts in its first hours.
  std::optional<std::string> day_before = util::date_key_of_day(*util::day_number(days.front()) - 1);
  // Without a key for the day before there is no lower bound to read visits from, so the report
  // fails rather than leave out visits that run past midnight.
  if (!day_before) return unreadable_range();
  const OccupancySettings settings = read_occupancy_settings(*conn);
  const int64_t now = util::unix_now();
  // The tally takes the requested first and last day, not day_before, although the visits below
  // are read from day_before on.
  HourTally tally{days.front(), days.back()};
  // Names are left empty here; dashboard_at omits this last argument because it copies the names
  // into its occupants list.
  PV_ASSIGN_OR_RETURN(std::vector<VisitInterval> visits,
                      build_visit_intervals(*conn, *day_before, settings.session_minutes, settings.session_mode, now,
                                            &tally, VisitNames::kLeftEmpty));
  PV_ASSIGN_OR_RETURN(out.report, hourly_report(visits, tally, settings.session_mode, now));
  return out;
}

// The dates written are those left after defaulting and swapping, so the reader sees the range
// that was reported and not the one typed.
ordered_json hourly_occupancy_json(const HourlyOccupancy& occupancy) {
  ordered_json out;
  out["rows"] = hourly_rows_json(occupancy.report.rows);
  out["peak_hour"] = peak_json(occupancy.report.peak_hour);
  out["peak_hour_count"] = occupancy.report.peak_hour_count;
  out["date_from"] = occupancy.date_from;
  out["date_to"] = occupancy.date_to;
  out["days"] = occupancy.days;
  return out;
}

Result<Dashboard> get_dashboard(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  // The clock is read after the lock is held, so time spent waiting for the database does not make
  // `now` stale.
  return dashboard_at(*conn, state, util::unix_now());
}

Result<Dashboard> dashboard_at(db::Connection& conn, AppState& state, int64_t now) {
  Dashboard out;
  out.sync = sync::SyncStatus(*state.status_slot.lock());

  // Days are local calendar dates, so a daylight-saving change never skips
  // or repeats one.
  const int64_t today_number = util::local_day_number(now);
  std::vector<std::string> days;  // today - kVisitDaysRead .. today
  for (int back = kVisitDaysRead; back >= 0; --back) {
    std::optional<std::string> day = util::date_key_of_day(today_number - back);
    if (!day) return unreadable_range();
    days.push_back(std::move(*day));
  }
  const std::string& today = days.back();
  const OccupancySettings settings = read_occupancy_settings(conn);
  out.session_mode = settings.session_mode;
  out.session_duration_mins = settings.session_minutes;

  // Counted from the listing index: a member row holds its cached photo,
  // and reading the rows would read every photo's pages.
  PV_ASSIGN_OR_RETURN(out.members, db::query_scalar_integer(
                                       conn, "SELECT COUNT(*) FROM members INDEXED BY idx_members_listing "
                                             "WHERE deleted = 0"));
  PV_ASSIGN_OR_RETURN(out.active_members,
                      db::query_scalar_integer(conn, "SELECT COUNT(*) FROM members INDEXED BY idx_members_listing "
                                                     "WHERE deleted = 0 AND account_status = 'active'"));
  {
    db::Conditions today_only;
    today_only.add_day_from("device_event_time", today);
    today_only.add_day_to("device_event_time", today);
    PV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare("SELECT COALESCE(SUM(event_type = 'check_in' AND access_result = 'allowed'), 0), "
                                     "COALESCE(SUM(event_type = 'check_out' AND access_result = 'allowed'), 0), "
                                     "COALESCE(SUM(event_type = 'denied'), 0) FROM attendance_events" +
                                     today_only.where()));
    PV_RETURN_IF_ERROR(today_only.bind(stmt));
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (has_row) {
      out.check_ins_today = stmt.column_int64(0);
      out.check_outs_today = stmt.column_int64(1);
      out.denied_today = stmt.column_int64(2);
    }
  }

  HourTally tally{today, today};
  PV_ASSIGN_OR_RETURN(std::vector<VisitInterval> visits,
                      build_visit_intervals(conn, days.front(), settings.session_minutes, settings.session_mode, now,
                                            &tally));
  for (const VisitInterval& visit : visits) {
    if (visit.start > now || visit.end < now) continue;
    out.occupants.push_back({visit.palvex_user_id, visit.name, instant_clock_text(visit.start),
                             settings.session_mode ? std::optional(instant_clock_text(visit.end)) : std::nullopt,
                             util::date_key_of(util::to_local(visit.start))});
  }
  // Latest check-in first: by day, then by clock time (an evening of
  // yesterday comes after this morning).
  std::stable_sort(out.occupants.begin(), out.occupants.end(), [](const DashboardOccupant& a, const DashboardOccupant& b) {
    return std::tie(a.checked_in_day, a.checked_in_at) > std::tie(b.checked_in_day, b.checked_in_at);
  });
  if (settings.session_mode) {
    out.check_outs_today = std::count_if(visits.begin(), visits.end(), [&](const VisitInterval& visit) {
      return visit.end <= now && util::local_day_number(visit.end) == today_number;
    });
  }
  PV_ASSIGN_OR_RETURN(out.today, hourly_report(visits, tally, settings.session_mode, now));

  std::vector<HourWindow> windows;
  std::vector<HeatmapCell> cells;
  for (size_t d = days.size() - kHeatmapDays; d < days.size(); ++d) {
    for (int hour = 0; hour < 24; ++hour) {
      if (std::optional<HourWindow> window = hour_window(days[d], hour)) {
        windows.push_back(*window);
        cells.push_back({days[d], hour, 0});
      }
    }
  }
  const std::vector<int64_t> present = count_present_members(visits, windows);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (present[i] < 1) continue;
    cells[i].count = present[i];
    out.heatmap.push_back(std::move(cells[i]));
  }

  PV_ASSIGN_OR_RETURN(db::Statement recent,
                      conn.prepare(std::string("SELECT a.device_event_time, ") + kVisitMemberNameSql +
                                   ", a.event_type, a.verification_type, a.denial_reason, a.palvex_user_id "
                                   "FROM attendance_events a LEFT JOIN members m ON m.palvex_user_id = a.palvex_user_id "
                                   "ORDER BY a.received_at DESC, a.id DESC LIMIT 8"));
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, recent.step());
    if (!has_row) break;
    RecentVisit visit;
    visit.time = event_clock_text(recent.column_text(0));
    visit.name = recent.column_optional_text(1).value_or("Unknown");
    visit.event_type = recent.column_text(2);
    visit.verification_type = recent.column_text(3);
    visit.denial_reason = recent.column_optional_text(4);
    visit.palvex_user_id = recent.column_optional_int64(5);
    out.recent.push_back(std::move(visit));
  }
  return out;
}

ordered_json dashboard_json(const Dashboard& dashboard) {
  ordered_json occupants = ordered_json::array();
  for (const DashboardOccupant& occupant : dashboard.occupants) {
    ordered_json item;
    item["palvex_user_id"] = occupant.palvex_user_id;
    item["name"] = occupant.name;
    item["checked_in_at"] = occupant.checked_in_at;
    item["session_until"] = nullable_text(occupant.session_until);
    item["checked_in_day"] = occupant.checked_in_day;
    occupants.push_back(std::move(item));
  }
  ordered_json heatmap = ordered_json::array();
  for (const HeatmapCell& cell : dashboard.heatmap) {
    ordered_json item;
    item["day"] = cell.day;
    item["hour"] = cell.hour;
    item["count"] = cell.count;
    heatmap.push_back(std::move(item));
  }
  ordered_json recent = ordered_json::array();
  for (const RecentVisit& visit : dashboard.recent) {
    ordered_json item;
    item["time"] = visit.time;
    item["name"] = visit.name;
    item["event_type"] = visit.event_type;
    item["verification_type"] = visit.verification_type;
    item["denial_reason"] = nullable_text(visit.denial_reason);
    item["palvex_user_id"] = visit.palvex_user_id ? ordered_json(*visit.palvex_user_id) : ordered_json(nullptr);
    recent.push_back(std::move(item));
  }
  ordered_json out;
  out["members"] = dashboard.members;
  out["active_members"] = dashboard.active_members;
  out["inactive_members"] = dashboard.members - dashboard.active_members;
  out["checked_in"] = static_cast<int64_t>(dashboard.occupants.size());
  out["check_ins_today"] = dashboard.check_ins_today;
  out["check_outs_today"] = dashboard.check_outs_today;
  out["denied_today"] = dashboard.denied_today;
  out["peak_hour"] = peak_json(dashboard.today.peak_hour);
  out["peak_hour_count"] = dashboard.today.peak_hour_count;
  out["occupancy_mode"] = dashboard.session_mode ? "session" : "toggle";
  out["session_duration_mins"] = dashboard.session_duration_mins;
  out["occupants"] = std::move(occupants);
  out["hourly_today"] = hourly_rows_json(dashboard.today.rows);
  out["heatmap"] = std::move(heatmap);
  out["recent"] = std::move(recent);
  out["sync"] = sync::sync_status_json(dashboard.sync);
  return out;
}

}  // namespace palvex::commands
