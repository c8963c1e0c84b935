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
// digits 00 to 23; none for anything else. `head` is the time's first 13
// characters, the first ten of them `day_bytes` long.
std::optional<int> stored_hour(std::string_view head, size_t day_bytes) {
  const std::string_view rest = head.substr(day_bytes);
  const std::string_view digits = rest.substr(std::min(rest.size(), util::first_characters(rest, 1).size()));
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
  int64_t length = 0;  // of the first window; all are of one length
};

// The first position in `bounds` (sorted, as a sorted list of windows'
// starts or ends is) whose value is not `before` t: the two searches below.
// Windows of one length are nearly always back to back, so the position
// is guessed from the first bound and the length, and corrected in a few
// steps; a list far from that shape falls back to a binary search.
template <class Before>
size_t first_not_before(const std::vector<int64_t>& bounds, int64_t length, int64_t t, Before before) {
  if (bounds.empty() || !before(bounds.front(), t)) return 0;
  if (length > 0) {
    size_t guess = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(bounds.size()), (t - bounds.front()) / length + 1));
    for (int step = 0; step < 4; ++step) {
      if (guess > 0 && !before(bounds[guess - 1], t)) {
        --guess;
      } else if (guess < bounds.size() && before(bounds[guess], t)) {
        ++guess;
      } else {
        return guess;
      }
    }
  }
  return std::partition_point(bounds.begin(), bounds.end(), [&](int64_t bound) { return before(bound, t); }) -
         bounds.begin();
}

// The first bound after t.
size_t first_after(const std::vector<int64_t>& bounds, int64_t length, int64_t t) {
  return first_not_before(bounds, length, t, [](int64_t bound, int64_t x) { return bound <= x; });
}

// The first bound at or after t.
size_t first_from(const std::vector<int64_t>& bounds, int64_t length, int64_t t) {
  return first_not_before(bounds, length, t, [](int64_t bound, int64_t x) { return bound < x; });
}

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
  if (!windows.empty()) sorted.length = windows.front().end - windows.front().start;
  return sorted;
}

// Member numbers to their track, looked up once per visit row: open
// addressing in one array, so a lookup is a multiply and a probe or two.
class TrackIndex {
 public:
  // The track of `member`; `next` (and true) when the member is new.
  std::pair<uint32_t, bool> find_or_add(int64_t member, uint32_t next) {
    if ((used_ + 1) * 2 > entries_.size()) grow();
    Entry& entry = probe(entries_, member);
    if (entry.track != kNone) return {entry.track, false};
    entry = {member, next};
    ++used_;
    return {next, true};
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    int64_t member = 0;
    uint32_t track = kNone;
  };

  static Entry& probe(std::vector<Entry>& entries, int64_t member) {
    const size_t mask = entries.size() - 1;
    size_t i = (static_cast<uint64_t>(member) * 0x9E3779B97F4A7C15ull) >> 32 & mask;
    while (entries[i].track != kNone && entries[i].member != member) i = (i + 1) & mask;
    return entries[i];
  }

  void grow() {
    std::vector<Entry> larger(entries_.size() * 2);
    for (const Entry& entry : entries_) {
      if (entry.track != kNone) probe(larger, entry.member) = entry;
    }
    entries_ = std::move(larger);
  }

  std::vector<Entry> entries_ = std::vector<Entry>(1024);
  size_t used_ = 0;
};

}  // namespace

OccupancySettings read_occupancy_settings(db::Connection& conn) {
  return {hikvision::read_attendance_mode(conn) == "entrance_only", hikvision::read_session_duration_mins(conn)};
}

Result<std::vector<VisitInterval>> build_visit_intervals(db::Connection& conn, std::string_view first_day,
                                                         int64_t session_minutes, bool session_mode, int64_t now,
                                                         HourTally* tally, VisitNames names) {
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

  // Every member met has a track: its open visit, if any. Closed visits are
  // kept as plain numbers with their track, and put in member order at the
  // end by counting, so that a long range costs no allocation per visit.
  struct Track {
    int64_t member = 0;
    bool open = false;
    int64_t start = 0;
    int64_t end = 0;
  };
  struct Closed {
    uint32_t track = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  TrackIndex track_of;
  std::vector<Track> tracks;
  std::vector<Closed> closed;
  auto close = [&](uint32_t t) {
    Track& track = tracks[t];
    if (track.start < track.end) closed.push_back({t, track.start, track.end});
    track.open = false;
  };
  util::TimestampReader event_times;
  util::TimestampReader planned_ends;
  // Rows in time order mostly share their day: whether it is one of the
  // tally's is decided once per day.
  std::string tally_day;
  bool in_tally = false;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    const std::string_view time = stmt.column_view(1);
    const bool check_in = stmt.column_int64(2) == 1;
    if (tally) {
      const std::string_view head = util::first_characters(time, 13);
      const std::string_view day = util::first_characters(head, 10);
      if (day != tally_day || tally_day.empty()) {
        tally_day.assign(day);
        in_tally = day >= tally->first_day && day <= tally->last_day;
      }
      if (in_tally) {
        if (std::optional<int> hour = stored_hour(head, day.size())) {
          ++(check_in ? tally->check_ins : tally->check_outs)[*hour];
        }
      }
    }
    // Visits without a member are left out here, not in SQL, where the
    // condition would draw the planner to the member index.
    if (stmt.is_null(0)) continue;
    const std::optional<int64_t> at = event_times.seconds(time);
    if (!at) continue;
    const int64_t member = stmt.column_int64(0);
    const auto [t, added] = track_of.find_or_add(member, static_cast<uint32_t>(tracks.size()));
    if (added) tracks.push_back({member});
    // A visit closes at a check-out or at the next check-in, never later
    // than it was due to end.
    if (tracks[t].open) {
      tracks[t].end = std::min(tracks[t].end, *at);
      close(t);
    }
    if (!check_in) continue;
    std::optional<int64_t> planned;
    if (!stmt.is_null(3)) planned = planned_ends.seconds(stmt.column_view(3));
    const int64_t end = planned ? *planned : session_mode ? *at + session_minutes * 60 : now;
    tracks[t] = Track{member, true, *at, std::max(end, *at)};
  }
  for (uint32_t t = 0; t < tracks.size(); ++t) {
    if (tracks[t].open) close(t);
  }

  // Per member in time order: a member's visits were closed in that order,
  // and the placement by counting keeps it.
  std::vector<uint32_t> by_member(tracks.size());
  std::iota(by_member.begin(), by_member.end(), uint32_t{0});
  std::sort(by_member.begin(), by_member.end(),
            [&](uint32_t a, uint32_t b) { return tracks[a].member < tracks[b].member; });
  std::vector<size_t> next(tracks.size() + 1, 0);
  for (const Closed& visit : closed) ++next[visit.track + 1];
  {
    std::vector<size_t> counts(next.begin() + 1, next.end());
    size_t offset = 0;
    for (uint32_t t : by_member) {
      next[t] = offset;
      offset += counts[t];
    }
  }
  std::vector<const std::string*> track_names(tracks.size(), nullptr);
  const std::string unnamed = "Member";
  std::unordered_map<int64_t, std::string> cached_names;
  if (names == VisitNames::kFilled) {
    PV_ASSIGN_OR_RETURN(cached_names, member_names(conn));
    for (uint32_t t = 0; t < tracks.size(); ++t) {
      auto name = cached_names.find(tracks[t].member);
      track_names[t] = name == cached_names.end() ? &unnamed : &name->second;
    }
  }
  std::vector<VisitInterval> visits(closed.size());
  for (const Closed& visit : closed) {
    VisitInterval& out = visits[next[visit.track]++];
    if (track_names[visit.track]) out.name = *track_names[visit.track];
    out.palvex_user_id = tracks[visit.track].member;
    out.start = visit.start;
    out.end = visit.end;
  }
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
    const size_t first = first_after(sorted.ends, sorted.length, visit->start);
    const size_t past = first_from(sorted.starts, sorted.length, visit->end);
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
      const size_t first = first_after(sorted.ends, sorted.length, visit.end);
      const size_t past = first_after(sorted.starts, sorted.length, visit.end);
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
