#include "commands/visits.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "db/conditions.h"
#include "hikvision/attendance_settings.h"
#include "util/time.h"
#include "util/utf8.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kMaxReportSpanDays = 92;

// The cached names that are not empty, by member number (one read: a
// lookup per member would cost a statement each).
Result<std::unordered_map<int64_t, std::string>> member_names(db::Connection& conn) {
  std::unordered_map<int64_t, std::string> names;
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT palvex_user_id, name FROM members WHERE name IS NOT NULL AND name <> ''"));
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    names.emplace(stmt.column_int64(0), stmt.column_text(1));
  }
  return names;
}

bool by_member_then_start(const VisitInterval* a, const VisitInterval* b) {
  if (a->palvex_user_id != b->palvex_user_id) return a->palvex_user_id < b->palvex_user_id;
  return a->start < b->start;
}

// The hour of a stored time as its characters 12 and 13 read: two ASCII
// digits 00 to 23; none for anything else.
std::optional<int> stored_hour(std::string_view time) {
  const std::string_view head = util::first_characters(time, 13);
  const std::string_view digits = head.substr(std::min<size_t>(head.size(), util::first_characters(head, 11).size()));
  if (digits.size() != 2 || digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9')
    return std::nullopt;
  const int hour = (digits[0] - '0') * 10 + (digits[1] - '0');
  if (hour > 23) return std::nullopt;
  return hour;
}

// Windows ordered by start, with the position each came from.
struct SortedWindows {
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  std::vector<size_t> origin;
};

SortedWindows sort_windows(const std::vector<HourWindow>& windows) {
  SortedWindows sorted;
  sorted.origin.resize(windows.size());
  std::iota(sorted.origin.begin(), sorted.origin.end(), size_t{0});
  std::stable_sort(sorted.origin.begin(), sorted.origin.end(),
                   [&](size_t a, size_t b) { return windows[a].start < windows[b].start; });
  for (size_t i : sorted.origin) {
    sorted.starts.push_back(windows[i].start);
    sorted.ends.push_back(windows[i].end);
  }
  return sorted;
}

}  // namespace

OccupancySettings read_occupancy_settings(db::Connection& conn) {
  return {hikvision::read_attendance_mode(conn) == "entrance_only", hikvision::read_session_duration_mins(conn)};
}

Result<std::vector<VisitInterval>> build_visit_intervals(db::Connection& conn, std::string_view first_day,
                                                         int64_t session_minutes, bool session_mode, int64_t now,
                                                         HourTally* tally) {
  // One read in time order through the time index (ordering by member in
  // SQL would walk the member index over every visit ever recorded). Each
  // member's events still come in the order of time text, then id, so the
  // members' visits are followed side by side, one open visit per member.
  db::Conditions conditions;
  conditions.add_day_from("device_event_time", first_day);
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT palvex_user_id, device_event_time, event_type = 'check_in', "
                                   "session_ends_at FROM attendance_events WHERE access_result = 'allowed' "
                                   "AND event_type IN ('check_in', 'check_out')" + conditions.and_more() +
                                   " ORDER BY device_event_time, id"));
  PV_RETURN_IF_ERROR(conditions.bind(stmt));
  PV_ASSIGN_OR_RETURN(auto names, member_names(conn));
  const std::string unnamed = "Member";

  std::vector<VisitInterval> visits;
  std::unordered_map<int64_t, VisitInterval> open;
  auto close = [&](auto it) {
    if (it->second.start < it->second.end) visits.push_back(std::move(it->second));
    open.erase(it);
  };
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    const std::string_view time = stmt.column_view(1);
    const bool check_in = stmt.column_int64(2) == 1;
    if (tally) {
      const std::string_view day = util::first_characters(time, 10);
      if (day >= tally->first_day && day <= tally->last_day) {
        if (std::optional<int> hour = stored_hour(time)) ++(check_in ? tally->check_ins : tally->check_outs)[*hour];
      }
    }
    // Visits without a member are left out here, not in SQL, where the
    // condition would draw the planner to the member index.
    if (stmt.is_null(0)) continue;
    const std::optional<int64_t> at = util::timestamp_seconds(time);
    if (!at) continue;
    const int64_t member = stmt.column_int64(0);
    // A visit closes at a check-out or at the next check-in, never later
    // than it was due to end.
    if (auto it = open.find(member); it != open.end()) {
      it->second.end = std::min(it->second.end, *at);
      close(it);
    }
    if (!check_in) continue;
    std::optional<int64_t> planned;
    if (!stmt.is_null(3)) planned = util::timestamp_seconds(stmt.column_view(3));
    const int64_t end = planned ? *planned : session_mode ? *at + session_minutes * 60 : now;
    auto name = names.find(member);
    open.emplace(member,
                 VisitInterval{name == names.end() ? unnamed : name->second, member, *at, std::max(end, *at)});
  }
  for (auto it = open.begin(); it != open.end();) close(it++);
  // Per member in time order (a member's visits were closed in that order).
  std::stable_sort(visits.begin(), visits.end(), [](const VisitInterval& a, const VisitInterval& b) {
    return a.palvex_user_id < b.palvex_user_id;
  });
  return visits;
}

Result<std::vector<std::string>> report_days(std::string_view date_from, std::string_view date_to) {
  const std::optional<int64_t> first = util::day_number(date_from);
  if (!first) return new_app_error("Choose a valid from date.");
  const std::optional<int64_t> last = util::day_number(date_to);
  if (!last) return new_app_error("Choose a valid to date.");
  const int64_t earlier = std::min(*first, *last);
  const int64_t later = std::max(*first, *last);
  if (later - earlier > kMaxReportSpanDays) return new_app_error("Choose a range of 92 days or less.");
  std::vector<std::string> days;
  for (int64_t day = earlier; day <= later; ++day) {
    std::optional<std::string> key = util::date_key_of_day(day);
    if (!key) return new_app_error("That date range could not be read.");
    days.push_back(std::move(*key));
  }
  return days;
}

std::optional<HourWindow> hour_window(std::string_view day, int hour) {
  const std::optional<int64_t> number = util::day_number(day);
  if (!number || hour < 0 || hour > 23) return std::nullopt;
  util::CivilTime wall;
  wall.year = std::stoi(std::string(day.substr(0, 4)));
  wall.month = std::stoi(std::string(day.substr(5, 2)));
  wall.day = std::stoi(std::string(day.substr(8, 2)));
  wall.hour = hour;
  const std::optional<util::OffsetDateTime> start = util::from_local_civil(wall);
  if (!start) return std::nullopt;
  return HourWindow{start->unix_seconds, start->unix_seconds + 3600};
}

// Windows of one length sorted by start are sorted by end too, so the
// windows a visit overlaps are one run, found by two binary searches. The
// visits of one member come in time order, so the runs of a member never
// step back: each window is counted once per member by starting past the
// last window counted for that member.
std::vector<int64_t> count_present_members(const std::vector<VisitInterval>& intervals,
                                           const std::vector<HourWindow>& windows) {
  const SortedWindows sorted = sort_windows(windows);
  std::vector<const VisitInterval*> order;
  order.reserve(intervals.size());
  for (const VisitInterval& visit : intervals) order.push_back(&visit);
  if (!std::is_sorted(order.begin(), order.end(), by_member_then_start))
    std::stable_sort(order.begin(), order.end(), by_member_then_start);

  std::vector<int64_t> counted(windows.size(), 0);
  std::optional<int64_t> member;
  size_t next_uncounted = 0;
  for (const VisitInterval* visit : order) {
    if (member != visit->palvex_user_id) {
      member = visit->palvex_user_id;
      next_uncounted = 0;
    }
    const size_t first = std::upper_bound(sorted.ends.begin(), sorted.ends.end(), visit->start) - sorted.ends.begin();
    const size_t past = std::lower_bound(sorted.starts.begin(), sorted.starts.end(), visit->end) - sorted.starts.begin();
    for (size_t w = std::max(first, next_uncounted); w < past; ++w) ++counted[w];
    next_uncounted = std::max(next_uncounted, past);
  }
  std::vector<int64_t> counts(windows.size(), 0);
  for (size_t i = 0; i < counted.size(); ++i) counts[sorted.origin[i]] = counted[i];
  return counts;
}

Result<HourlyReport> hourly_report(const std::vector<VisitInterval>& intervals, const HourTally& tally,
                                   bool session_mode, int64_t now) {
  PV_ASSIGN_OR_RETURN(std::vector<std::string> days, report_days(tally.first_day, tally.last_day));
  HourlyReport report;
  for (int hour = 0; hour < 24; ++hour) {
    report.rows[hour].hour = hour;
    report.rows[hour].check_ins = tally.check_ins[hour];
    report.rows[hour].check_outs = session_mode ? 0 : tally.check_outs[hour];
  }

  std::vector<HourWindow> windows;
  std::vector<int> window_hour;
  for (const std::string& day : days) {
    for (int hour = 0; hour < 24; ++hour) {
      if (std::optional<HourWindow> window = hour_window(day, hour)) {
        windows.push_back(*window);
        window_hour.push_back(hour);
      }
    }
  }
  const std::vector<int64_t> present = count_present_members(intervals, windows);
  for (size_t i = 0; i < windows.size(); ++i) report.rows[window_hour[i]].occupancy += present[i];

  if (session_mode) {
    // A visit's end counts as a check-out in every window holding it.
    const SortedWindows sorted = sort_windows(windows);
    for (const VisitInterval& visit : intervals) {
      if (visit.end > now) continue;
      const size_t first = std::upper_bound(sorted.ends.begin(), sorted.ends.end(), visit.end) - sorted.ends.begin();
      const size_t past =
          std::upper_bound(sorted.starts.begin(), sorted.starts.end(), visit.end) - sorted.starts.begin();
      for (size_t w = first; w < past; ++w) ++report.rows[window_hour[sorted.origin[w]]].check_outs;
    }
  }

  for (const HourlyRow& row : report.rows) {
    if (row.occupancy >= report.peak_hour_count) {
      report.peak_hour_count = row.occupancy;
      report.peak_hour = row.hour;
    }
  }
  if (report.peak_hour_count <= 0) report.peak_hour.reset();
  return report;
}

ordered_json hourly_row_json(const HourlyRow& row) {
  ordered_json out;
  out["hour"] = row.hour;
  out["check_ins"] = row.check_ins;
  out["check_outs"] = row.check_outs;
  out["occupancy"] = row.occupancy;
  return out;
}

ordered_json hourly_rows_json(const std::array<HourlyRow, 24>& rows) {
  ordered_json list = ordered_json::array();
  for (const HourlyRow& row : rows) list.push_back(hourly_row_json(row));
  return list;
}

}  // namespace palvex::commands
