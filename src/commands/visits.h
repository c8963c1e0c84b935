// Visits reconstructed from the recorded check-ins and check-outs, and the
// per-hour figures built from them: the hourly report and the dashboard's
// occupancy both count members present in hour windows of local time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::commands {

// One visit of one member; start < end (Unix seconds). Visits of one member
// never overlap.
struct VisitInterval {
  std::string name;  // the cached name, or "Member"
  int64_t palvex_user_id = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// How visits end: in session mode (attendance_mode "entrance_only") a visit
// lasts the session length after its check-in; otherwise it runs from
// check-in to check-out.
struct OccupancySettings {
  bool session_mode = false;
  int64_t session_minutes = 90;  // 15 to 720
};
// Reads both settings; an unreadable mode counts as "toggle".
OccupancySettings read_occupancy_settings(db::Connection& conn);

// Allowed check-ins and check-outs by the hour digits of their stored time
// (characters 12 and 13, as stored, 00 to 23), over the rows whose day is
// from `first_day` to `last_day`.
struct HourTally {
  std::string first_day;
  std::string last_day;
  std::array<int64_t, 24> check_ins{};
  std::array<int64_t, 24> check_outs{};
};

// Whether each visit carries its member's name: counting members by the
// hour needs none, and a copy per visit is a good part of a long range's cost.
enum class VisitNames { kFilled, kLeftEmpty };

// The visits of every member from the allowed check-ins and check-outs
// whose day is `first_day` or later (no upper bound: a visit that began in
// a range may end after it), ordered by member number, each member's in
// time order. An event whose time does not parse is skipped. An open visit
// ends at `session_ends_at` when stored, else after the session length in
// session mode, else at `now`. When `tally` is given, its days must lie
// from `first_day` on; it is counted from the same read.
Result<std::vector<VisitInterval>> build_visit_intervals(db::Connection& conn, std::string_view first_day,
                                                         int64_t session_minutes, bool session_mode, int64_t now,
                                                         HourTally* tally = nullptr,
                                                         VisitNames names = VisitNames::kFilled);

// Every date from the earlier to the later of two "%Y-%m-%d" texts, both
// included, at most 93 of them. Fails with "Choose a valid from date.",
// "Choose a valid to date.", "Choose a range of 92 days or less." or "That
// date range could not be read.".
Result<std::vector<std::string>> report_days(std::string_view date_from, std::string_view date_to);

// [start, end) of one local hour of a day; none when that local time is
// skipped or repeated by a daylight-saving change, or the day is no date.
struct HourWindow {
  int64_t start = 0;
  int64_t end = 0;
};
std::optional<HourWindow> hour_window(std::string_view day, int hour);

// For each window (all of one length), the number of distinct members whose
// visits overlap it (start < window end and end > window start). One sweep
// over the visits; the cost does not grow with windows times visits.
std::vector<int64_t> count_present_members(const std::vector<VisitInterval>& intervals,
                                           const std::vector<HourWindow>& windows);

struct HourlyRow {
  int hour = 0;
  int64_t check_ins = 0;
  int64_t check_outs = 0;
  int64_t occupancy = 0;  // summed over the days: members present in that hour
};

struct HourlyReport {
  std::array<HourlyRow, 24> rows{};
  std::optional<int> peak_hour;  // none when no hour had anyone present
  int64_t peak_hour_count = 0;
};

// The 24 hours over the tally's days: its check-ins and check-outs (in
// session mode check-outs are the visits that ended in the hour, by `now`),
// and the members present. The cost grows with days plus visits, not with
// their product.
Result<HourlyReport> hourly_report(const std::vector<VisitInterval>& intervals, const HourTally& tally,
                                   bool session_mode, int64_t now);

// The hour's reply object: hour, check_ins, check_outs, occupancy.
nlohmann::ordered_json hourly_row_json(const HourlyRow& row);
nlohmann::ordered_json hourly_rows_json(const std::array<HourlyRow, 24>& rows);

}  // namespace palvex::commands
