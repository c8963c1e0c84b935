// The retention purge: old visits and raw terminal events are deleted once
// the attendance cloud holds them.
#pragma once

#include <cstdint>

#include "app_state.h"
#include "util/result.h"

namespace palvex::sync {

struct PurgeCounts {
  int64_t attendance = 0;
  int64_t devices = 0;
};

// Old rows looked at (and, when synced, deleted) per batch at most; a batch
// that held the database lock long makes the next one smaller. The lock is
// released between batches so that no door waits behind a large purge.
inline constexpr int64_t kPurgeBatchRows = 1'000;

// Deletes rows older than the setting attendance_retention_days (0 or less
// keeps everything) whose cloud_sync_status is 'synced', and closes the open
// "cloud_attendance" queue items of the visits it removes. Unsynced rows stay
// however old they are. Takes the database lock for each batch itself; rows
// of finished batches stay deleted when a later one fails.
Result<PurgeCounts> purge_old_attendance(AppState& state);

}  // namespace palvex::sync
