// The two writers of a terminal's connection status.
#pragma once

#include <cstdint>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::sync {

// "online", last_seen_at and updated_at = now. The caller holds the lock; a
// missing row is not an error.
Status mark_device_online(db::Connection& conn, int64_t device_id);
// "offline", updated_at = now (last_seen_at stays).
Status mark_device_offline(db::Connection& conn, int64_t device_id);

}  // namespace palvex::sync
