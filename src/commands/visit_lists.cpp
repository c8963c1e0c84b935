#include "commands/visit_lists.h"

#include <algorithm>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/visit_names.h"
#include "db/conditions.h"
#include "db/store.h"
#include "logging/logging.h"
#include "util/decimal.h"
#include "util/json_text.h"
#include "util/text.h"

namespace palvex::commands {
namespace {

using nlohmann::ordered_json;

// Also the page size when the query has no limit, since read_report_query then gives 0.
constexpr int64_t kDefaultPageRows = 100;
constexpr int64_t kMaxPageRows = 100'000;

// Keeps the key in the reply with null as its value, instead of leaving it out.
ordered_json nullable_integer(const std::optional<int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// LIKE's own escape for a bound pattern.
std::string like_escaped(std::string_view text) {
  // The result is only right in a LIKE that says ESCAPE '\'. For example, "a_b" becomes "a\_b" and
  // matches a real underscore.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The member number a filter text names: exactly as the number is written
// in decimal (no '+', no leading zero), else none.
std::optional<int64_t> member_number_text(const std::string& text) {
  std::optional<int64_t> value = util::parse_signed_decimal(text);
  // Writing the number back and comparing rejects other spellings: 7 is written "7", so neither
  // "007" nor "+7" names a member number.
  if (value && std::to_string(*value) == text) return value;
  return std::nullopt;
}

// Conditions name the visit table as a and the member table as m. joins_members tells the caller
// whether m is used, in which case its FROM clause must include kMembersJoin. Filter values are
// bound, not placed in the SQL text.
db::Conditions visit_conditions(const ReportQuery& query, bool& joins_members) {
  db::Conditions conditions;
  conditions.add_day_from("a.device_event_time", query.date_from);
  conditions.add_day_to("a.device_event_time", query.date_to);
  const std::string member = member_filter_text(query.member);
  joins_members = !member.empty();
  if (!member.empty()) {
    const std::string pattern = "%" + like_escaped(member) + "%";
    // A numeric text searches both ways: "41" finds names containing 41 and also the visits of
    // member 41 exactly, but not those of member 410 unless the name matches.
    if (std::optional<int64_t> number = member_number_text(member)) {
      // The values must stand in the order of their question marks: pattern first, number second.
      // COALESCE makes a missing name an empty text, which the pattern never matches because it
      // holds at least one character.
      conditions.add("(COALESCE(m.name, '') LIKE ? ESCAPE '\\' OR a.palvex_user_id = ?)", {pattern, *number});
    } else {
      conditions.add("COALESCE(m.name, '') LIKE ? ESCAPE '\\'", {pattern});
    }
  }
  if (query.device_id != 0) conditions.add("a.device_id = ?", {query.device_id});
  if (!query.event_type.empty()) conditions.add("a.event_type = ?", {query.event_type});
  if (!query.verification_type.empty()) conditions.add("a.verification_type = ?", {query.verification_type});
  if (!query.access_result.empty()) conditions.add("a.access_result = ?", {query.access_result});
  return conditions;
}

// Uses only the dates, the terminal and the processed choice. The other filters of the query have
// no effect on raw events, even when they are set.
db::Conditions device_event_conditions(const ReportQuery& query) {
  db::Conditions conditions;
  conditions.add_day_from("e.event_time", query.date_from);
  conditions.add_day_to("e.event_time", query.date_to);
  if (query.device_id != 0) conditions.add("e.device_id = ?", {query.device_id});
  // Case and surrounding blanks do not matter: " Yes " selects the processed events.
  const std::string processed = util::ascii_lowercase(util::trim_unicode(query.processed));
  if (processed == "yes") {
    conditions.add("e.processed = 1");
  } else if (processed == "no") {
    conditions.add("e.processed = 0");
  } else if (!processed.empty()) {
    conditions.add("0");  // an unknown choice matches nothing
  }
  return conditions;
}

// A LEFT JOIN, so visits without a known member stay in the result. The leading space matters
// because the text is appended directly after the table alias.
constexpr const char* kMembersJoin = " LEFT JOIN members m ON m.palvex_user_id = a.palvex_user_id";

// INDEXED BY: given a range of days the planner reads the day index and
// sorts the whole range, so a page's cost grew with the range (an export of
// 100,000 from a busy month sorted every visit of it). The list's own order
// is cheaper: visits outside the plain filters are passed in the index.
std::string visit_page_sql(const db::Conditions& conditions) {
  return std::string("SELECT a.id, a.event_uuid, a.palvex_user_id, ") + kVisitMemberNameSql +
         ", a.device_id, d.name, a.event_type, a.verification_type, a.access_result, a.denial_reason, "
         "a.device_event_time, a.received_at, a.cloud_sync_status "
         "FROM attendance_events a INDEXED BY idx_attendance_newest" +
         kMembersJoin + " LEFT JOIN devices d ON d.id = a.device_id" + conditions.where() +
         " ORDER BY a.received_at DESC, a.id DESC LIMIT ? OFFSET ?";
}

// Binds the filters, then the page's LIMIT and OFFSET that follow them.
Status bind_filtered_page(db::Statement& rows, const db::Conditions& conditions, const ReportPage& page) {
  // The bind call returns the next free parameter index. With three filter values that is 4, so
  // LIMIT takes 4 and OFFSET takes 5; the SQL must therefore end in "LIMIT ? OFFSET ?", after the
  // conditions.
  PV_ASSIGN_OR_RETURN(int next, conditions.bind(rows));
  PV_RETURN_IF_ERROR(rows.bind(next, page.limit));
  return rows.bind(next + 1, page.offset);
}

}  // namespace

// The first field that cannot be read ends the whole read with its error. Limit and offset are
// kept as sent; report_page clamps them later.
Result<ReportQuery> read_report_query(const FieldReader& fields) {
  ReportQuery query;
  PV_ASSIGN_OR_RETURN(query.date_from, fields.text_or("date_from", ""));
  PV_ASSIGN_OR_RETURN(query.date_to, fields.text_or("date_to", ""));
  PV_ASSIGN_OR_RETURN(query.member, fields.text_or("member", ""));
  PV_ASSIGN_OR_RETURN(query.device_id, fields.integer_or("device_id", 0));
  PV_ASSIGN_OR_RETURN(query.event_type, fields.text_or("event_type", ""));
  PV_ASSIGN_OR_RETURN(query.verification_type, fields.text_or("verification_type", ""));
  PV_ASSIGN_OR_RETURN(query.access_result, fields.text_or("access_result", ""));
  PV_ASSIGN_OR_RETURN(query.processed, fields.text_or("processed", ""));
  PV_ASSIGN_OR_RETURN(query.limit, fields.integer_or("limit", 0));
  PV_ASSIGN_OR_RETURN(query.offset, fields.integer_or("offset", 0));
  return query;
}

ReportPage report_page(int64_t limit, int64_t offset) {
  // The offset has no upper bound. A page past the end has no rows, while the totals still count
  // every match.
  return {limit < 1 ? kDefaultPageRows : std::min(limit, kMaxPageRows), std::max<int64_t>(offset, 0)};
}

std::string member_filter_text(std::string_view member) {
  std::string out;
  for (char c : util::trim_unicode(member)) {
    // Both signs are ASCII, so dropping them byte by byte cannot damage a UTF-8 character. A text
    // of only "%" ends up empty, which switches the member filter off.
    if (c != '%' && c != '_') out += c;
  }
  return out;
}

std::string attendance_page_sql(const ReportQuery& query) {
  bool joins_members = false;
  return visit_page_sql(visit_conditions(query, joins_members));
}

Result<AttendanceList> list_attendance(AppState& state, std::string_view session_token, const ReportQuery& query) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  const ReportPage page = report_page(query.limit, query.offset);
  bool joins_members = false;
  const db::Conditions conditions = visit_conditions(query, joins_members);
  AttendanceList list;
  auto conn = state.db_conn.lock();
  {
    PV_ASSIGN_OR_RETURN(
        db::Statement totals,
        conn->prepare(std::string("SELECT COUNT(*), COALESCE(SUM(a.event_type = 'check_in'), 0), "
                                  "COALESCE(SUM(a.event_type = 'check_out'), 0), "
                                  "COALESCE(SUM(a.event_type = 'denied' OR a.access_result = 'denied'), 0), "
                                  "COUNT(DISTINCT a.palvex_user_id) FROM attendance_events a") +
                      (joins_members ? kMembersJoin : "") + conditions.where()));
    PV_RETURN_IF_ERROR(conditions.bind(totals));
    PV_ASSIGN_OR_RETURN(bool has_row, totals.step());
    if (has_row) {
      list.total = totals.column_int64(0);
      list.check_ins = totals.column_int64(1);
      list.check_outs = totals.column_int64(2);
      list.denied = totals.column_int64(3);
      list.unique_members = totals.column_int64(4);
    }
  }
  // Past the last match the page is empty; the walk would read the whole
  // index to learn that.
  if (list.total <= page.offset) return list;
  PV_ASSIGN_OR_RETURN(db::Statement rows, conn->prepare(visit_page_sql(conditions)));
  PV_RETURN_IF_ERROR(bind_filtered_page(rows, conditions, page));
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, rows.step());
    if (!has_row) break;
    AttendanceRow row;
    row.id = rows.column_int64(0);
    row.event_uuid = rows.column_text(1);
    row.palvex_user_id = rows.column_optional_int64(2);
    row.member_name = rows.column_optional_text(3);
    row.device_id = rows.column_optional_int64(4);
    row.device_name = rows.column_optional_text(5);
    row.event_type = rows.column_text(6);
    row.verification_type = rows.column_text(7);
    row.access_result = rows.column_text(8);
    row.denial_reason = rows.column_optional_text(9);
    row.device_event_time = rows.column_text(10);
    row.received_at = rows.column_text(11);
    row.cloud_sync_status = rows.column_text(12);
    list.rows.push_back(std::move(row));
  }
  return list;
}

Result<DeviceEventList> list_device_events(AppState& state, std::string_view session_token,
                                           const ReportQuery& query) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  const ReportPage page = report_page(query.limit, query.offset);
  const db::Conditions conditions = device_event_conditions(query);
  DeviceEventList list;
  auto conn = state.db_conn.lock();
  {
    // No join is needed, since the conditions name only e. An event whose processed value is
    // neither 0 nor 1 counts in the total but in neither part.
    PV_ASSIGN_OR_RETURN(db::Statement totals,
                        conn->prepare("SELECT COUNT(*), COALESCE(SUM(e.processed = 1), 0), "
                                      "COALESCE(SUM(e.processed = 0), 0) FROM device_events e" +
                                      conditions.where()));
    PV_RETURN_IF_ERROR(conditions.bind(totals));
    PV_ASSIGN_OR_RETURN(bool has_row, totals.step());
    if (has_row) {
      list.total = totals.column_int64(0);
      list.processed = totals.column_int64(1);
      list.unprocessed = totals.column_int64(2);
    }
  }
  // substr counts characters on text, so the cut does not split a multi-byte character. The LEFT
  // JOIN keeps events whose terminal is no longer in devices, with a null name.
  PV_ASSIGN_OR_RETURN(db::Statement rows,
                      conn->prepare("SELECT e.id, e.device_id, d.name, e.event_type, e.event_time, e.processed, "
                                    "substr(e.payload_json, 1, 180) FROM device_events e "
                                    "LEFT JOIN devices d ON d.id = e.device_id" +
                                    conditions.where() + " ORDER BY e.event_time DESC, e.id DESC LIMIT ? OFFSET ?"));
  PV_RETURN_IF_ERROR(bind_filtered_page(rows, conditions, page));
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, rows.step());
    if (!has_row) break;
    DeviceEventRow row;
    row.id = rows.column_int64(0);
    row.device_id = rows.column_optional_int64(1);
    row.device_name = rows.column_optional_text(2);
    row.event_type = rows.column_text(3);
    row.event_time = rows.column_text(4);
    // Only a stored 1 reads as true; NULL and other numbers read as false, in line with the
    // processed total.
    row.processed = !rows.is_null(5) && rows.column_int64(5) == 1;
    row.summary = rows.column_text(6);
    list.rows.push_back(std::move(row));
  }
  return list;
}

Result<std::string> delete_attendance(AppState& state, std::string_view session_token, int64_t attendance_id) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(state, session_token, {.touch = true}));
  {
    auto conn = state.db_conn.lock();
    // The uuid has to be read before the deletes, because the upload item is found by it and not
    // by the visit's row id.
    Result<std::string> uuid =
        db::query_text(*conn, "SELECT event_uuid FROM attendance_events WHERE id = ?1", attendance_id);
    if (!uuid.ok()) {
      // Only a missing row gets the friendly message; other database errors are passed on
      // unchanged.
      if (db::is_no_rows(uuid.error())) return new_app_error("That visit could not be found.");
      return uuid.error();
    }
    // Each failure below returns before the commit. The transaction is declared after the lock, so
    // it also ends before the lock is released.
    PV_ASSIGN_OR_RETURN(db::Transaction transaction, db::Transaction::begin(*conn));
    PV_RETURN_IF_ERROR(
        conn->execute("DELETE FROM sync_queue WHERE queue_type = ?1 AND entity_id = ?2", db::kQueueCloudAttendance, *uuid));
    PV_RETURN_IF_ERROR(conn->execute("DELETE FROM attendance_events WHERE id = ?1", attendance_id));
    const std::string metadata = nlohmann::json{{"event_uuid", *uuid}}.dump();
    // Written inside the transaction, so a visit is not removed without its audit row; a failed
    // audit write stops the removal.
    PV_RETURN_IF_ERROR(write_audit(*conn, session.user_id, audit_action::kAttendanceRemoved, "attendance",
                                   std::to_string(attendance_id), metadata));
    PV_RETURN_IF_ERROR(transaction.commit());
  }
  // Logged only after the commit succeeded and the database lock was released.
  logging::info(logging::kTargetCommands, "attendance visit removed", {{"attendance_id", attendance_id}});
  return std::string("Visit removed.");
}

// Keys are fixed literals that need no escaping, while every value goes through an append helper.
// Key order is simply the order of these lines, and a new field of AttendanceRow must be added
// here by hand.
std::string attendance_list_json_text(const AttendanceList& list) {
  std::string out;
  // An estimate that avoids repeated growth: two rows reserve 64 + 2 * 360 = 784 bytes. Longer
  // rows still fit, because the string grows as needed.
  out.reserve(64 + list.rows.size() * 360);
  out += "{\"rows\":[";
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const AttendanceRow& row = list.rows[i];
    // The comma goes before each row except the first, so no trailing comma can occur and an empty
    // list gives "rows":[].
    out += i == 0 ? "{\"id\":" : ",{\"id\":";
    util::append_json_integer(out, row.id);
    out += ",\"event_uuid\":";
    util::append_json_string(out, row.event_uuid);
    out += ",\"palvex_user_id\":";
    util::append_json_nullable_integer(out, row.palvex_user_id);
    out += ",\"member_name\":";
    util::append_json_nullable_string(out, row.member_name);
    out += ",\"device_id\":";
    util::append_json_nullable_integer(out, row.device_id);
    out += ",\"device_name\":";
    util::append_json_nullable_string(out, row.device_name);
    out += ",\"event_type\":";
    util::append_json_string(out, row.event_type);
    out += ",\"verification_type\":";
    util::append_json_string(out, row.verification_type);
    out += ",\"access_result\":";
    util::append_json_string(out, row.access_result);
    out += ",\"denial_reason\":";
    util::append_json_nullable_string(out, row.denial_reason);
    out += ",\"device_event_time\":";
    util::append_json_string(out, row.device_event_time);
    out += ",\"received_at\":";
    util::append_json_string(out, row.received_at);
    out += ",\"cloud_sync_status\":";
    util::append_json_string(out, row.cloud_sync_status);
    out += '}';
  }
  out += "],\"total\":";
  util::append_json_integer(out, list.total);
  out += ",\"check_ins\":";
  util::append_json_integer(out, list.check_ins);
  out += ",\"check_outs\":";
  util::append_json_integer(out, list.check_outs);
  out += ",\"denied\":";
  util::append_json_integer(out, list.denied);
  out += ",\"unique_members\":";
  util::append_json_integer(out, list.unique_members);
  out += '}';
  return out;
}

ordered_json device_event_list_json(const DeviceEventList& list) {
  // An explicit array, so that a page without events answers [] and not null.
  ordered_json rows = ordered_json::array();
  for (const DeviceEventRow& row : list.rows) {
    ordered_json item;
    item["id"] = row.id;
    item["device_id"] = nullable_integer(row.device_id);
    item["device_name"] = nullable_text(row.device_name);
    item["event_type"] = row.event_type;
    item["event_time"] = row.event_time;
    item["processed"] = row.processed;
    item["summary"] = row.summary;
    rows.push_back(std::move(item));
  }
  ordered_json out;
  // The array is moved because it is not used again; key order in the reply is the order of these
  // assignments.
  out["rows"] = std::move(rows);
  out["total"] = list.total;
  out["processed"] = list.processed;
  out["unprocessed"] = list.unprocessed;
  return out;
}

}  // namespace palvex::commands
