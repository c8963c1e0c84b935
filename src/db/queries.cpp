// One-value queries, the day's last direction and the member picture.
#include "db/store.h"

namespace palvex::db {

namespace store_detail {
AppError wrong_parameter_count() { return db_error("Wrong number of parameters passed to query."); }
AppError statement_returned_rows() { return db_error("Execute returned results - did you mean to call query?"); }
}  // namespace store_detail

// Compares the whole error with one built from kNoRowsText, so an error whose text was extended on
// the way no longer counts as "no rows".
bool is_no_rows(const AppError& error) { return error == db_error(kNoRowsText); }

Result<int64_t> query_scalar_integer(Connection& conn, std::string_view sql) {
  PV_ASSIGN_OR_RETURN(Statement row, store_detail::first_row(conn, sql));
  return row.get_int64(0);
}

Result<std::optional<std::string>> last_direction_today(Connection& conn, int64_t palvex_user_id,
                                                        std::string_view date_key) {
  // The first ten characters of the event time must equal date_key, so the key needs the same date
  // format. Denied events are left out, and of two events with the same time the one with the
  // higher id wins.
  Result<Statement> row = store_detail::first_row(
      conn,
      "SELECT event_type FROM attendance_events "
      "WHERE palvex_user_id = ?1 AND access_result = 'allowed' AND event_type IN ('check_in', 'check_out') "
      "AND substr(device_event_time, 1, 10) = ?2 "
      "ORDER BY device_event_time DESC, id DESC LIMIT 1",
      palvex_user_id, date_key);
  if (!row.ok()) {
    // A day without a matching event is a normal answer and gives an empty optional; other errors
    // go to the caller.
    if (is_no_rows(row.error())) return std::optional<std::string>();
    return row.error();
  }
  return row->get_optional_text(0);
}

std::optional<std::string> profile_image_for_display(const std::optional<std::string>& profile_image_cached,
                                                     const std::optional<std::string>& profile_image) {
  if (profile_image_cached) {
    const std::string& cached = *profile_image_cached;
    // "data:AB|src:x" yields "data:AB". Without the marker find() returns npos and substr() keeps
    // the whole text. A cached value that does not start with "data:" falls through to
    // profile_image.
    const std::string data_part = cached.substr(0, cached.find("|src:"));
    if (data_part.starts_with("data:")) return data_part;
  }
  if (profile_image && !profile_image->empty()) return profile_image;
  return std::nullopt;
}

}  // namespace palvex::db
