// The attendance settings that recording and the next-scan prompt read,
// each with its default and its allowed range.
#pragma once

#include <cstdint>
#include <string>

#include "db/connection.h"

namespace palvex::hikvision {

// The attendance_mode text as stored ("toggle" when it cannot be read). Any
// text other than the four known modes behaves as "toggle".
std::string read_attendance_mode(db::Connection& conn);

// duplicate_window_secs: default 2, clamped into 1..15 seconds.
int64_t read_duplicate_window_secs(db::Connection& conn);

// session_duration_mins: default 90, clamped into 15..720 minutes.
int64_t read_session_duration_mins(db::Connection& conn);

}  // namespace palvex::hikvision
