/*
 * Reads settings and forces the numeric ones into their range, so callers never get a value
 * outside it: a duplicate window read as 0 becomes 1, a session of 1000 becomes 720.
 */
#include "hikvision/attendance_settings.h"

#include <algorithm>

#include "db/store.h"

namespace palvex::hikvision {

std::string read_attendance_mode(db::Connection& conn) {
  Result<std::string> mode = db::read_setting(conn, "attendance_mode");
  return mode.ok() ? *mode : std::string("toggle");
}

int64_t read_duplicate_window_secs(db::Connection& conn) {
  return std::clamp<int64_t>(db::read_int_setting(conn, "duplicate_window_secs", 2), 1, 15);
}

int64_t read_session_duration_mins(db::Connection& conn) {
  return std::clamp<int64_t>(db::read_int_setting(conn, "session_duration_mins", 90), 15, 720);
}

}  // namespace palvex::hikvision
