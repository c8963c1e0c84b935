// The paged, filtered lists of recorded visits and raw terminal events, and
// the removal of one visit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "util/result.h"

namespace palvex::commands {

// The argument object `query` of both lists; every field may be absent
// (texts "", integers 0). An empty text switches its filter off.
struct ReportQuery {
  std::string date_from;
  std::string date_to;
  std::string member;  // visits only
  int64_t device_id = 0;  // 0: all terminals
  std::string event_type;
  std::string verification_type;
  std::string access_result;
  std::string processed;  // raw events only: "yes", "no" or ""
  int64_t limit = 0;
  int64_t offset = 0;
};
Result<ReportQuery> read_report_query(const FieldReader& fields);

// A limit below 1 becomes 100 and one above 100,000 becomes 100,000; a
// negative offset 0.
struct ReportPage {
  int64_t limit = 100;
  int64_t offset = 0;
};
ReportPage report_page(int64_t limit, int64_t offset);

// The member filter's text: trimmed, without '%' and '_'.
std::string member_filter_text(std::string_view member);

struct AttendanceRow {
  int64_t id = 0;
  std::string event_uuid;
  std::optional<int64_t> palvex_user_id;
  std::optional<std::string> member_name;
  std::optional<int64_t> device_id;
  std::optional<std::string> device_name;
  std::string event_type;
  std::string verification_type;
  std::string access_result;
  std::optional<std::string> denial_reason;
  std::string device_event_time;
  std::string received_at;
  std::string cloud_sync_status;
};

struct AttendanceList {
  std::vector<AttendanceRow> rows;
  int64_t total = 0;
  int64_t check_ins = 0;
  int64_t check_outs = 0;
  int64_t denied = 0;
  int64_t unique_members = 0;
};

struct DeviceEventRow {
  int64_t id = 0;
  std::optional<int64_t> device_id;
  std::optional<std::string> device_name;
  std::string event_type;
  std::string event_time;
  bool processed = false;
  std::string summary;  // the payload's first 180 characters
};

struct DeviceEventList {
  std::vector<DeviceEventRow> rows;
  int64_t total = 0;
  int64_t processed = 0;
  int64_t unprocessed = 0;
};

// Newest received first; totals count every visit that passes the filters.
// Checks the session without counting as activity.
Result<AttendanceList> list_attendance(AppState& state, std::string_view session_token, const ReportQuery& query);
// The rows statement of list_attendance for `query` (its values as '?'), so
// that its query plan can be checked.
std::string attendance_page_sql(const ReportQuery& query);
// Newest event time first. Checks the session without counting as activity.
Result<DeviceEventList> list_device_events(AppState& state, std::string_view session_token,
                                           const ReportQuery& query);
// Deletes the visit with its upload item (whatever its status) and audits,
// in one transaction; the raw event stays. Answers "Visit removed.".
Result<std::string> delete_attendance(AppState& state, std::string_view session_token, int64_t attendance_id);

// The list's JSON text, written directly: an export page holds 100,000
// rows, too many to build as a value tree first.
std::string attendance_list_json_text(const AttendanceList& list);
nlohmann::ordered_json device_event_list_json(const DeviceEventList& list);

}  // namespace palvex::commands
