// The retention purge: old visits and raw terminal events are deleted once
// the attendance cloud holds them.
#pragma once

#include <cstdint>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::sync {

struct PurgeCounts {
  int64_t attendance = 0;
  int64_t devices = 0;
};

// Deletes rows older than the setting attendance_retention_days (0 or less
// keeps everything) whose cloud_sync_status is 'synced', and closes the open
// "cloud_attendance" queue items of the visits it removes. Unsynced rows stay
// however old they are. The caller holds the database lock.
Result<PurgeCounts> purge_old_attendance(db::Connection& conn);

}  // namespace palvex::sync
