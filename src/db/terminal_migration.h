// Migration v12: what each terminal was last given of a member's validity,
// and the per-terminal keys that rows removed earlier left in sync_state.
#pragma once

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// Adds device_members.valid_end_time (the "endTime" of the last successful
// push) and fills it where the terminal is known to hold the cache's
// current validity: a pair whose last push succeeded and that has no push
// waiting. Every other row stays NULL (not known), which the planning of
// pushes reads as "judge by the access flag alone" until the pair's next
// successful push records it.
Status migrate_pushed_validity(Connection& conn);

// Deletes the sync_state keys of terminal rows that no longer exist: those
// named by a row id ("device_time_synced_", "device_listen_configured_",
// "device_events_since_", "device_last_serial_") and by a device_uuid
// ("device_tls_pin_", "event_log_row:"). Nothing reads them for another
// row, except a later row that reuses the id, which must not inherit them.
// The unit's own log state ("event_log_terminal:...") stays with its events.
Status forget_keys_of_removed_terminals(Connection& conn);

}  // namespace palvex::db
