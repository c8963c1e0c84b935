// The one summary of synchronisation that the desk shows, and how it is
// built from the database, kept in the shared slot and announced to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "db/connection.h"
#include "sync/page_events.h"
#include "util/result.h"

namespace palvex::sync {

// A status built from the database alone ("idle", nothing reachable yet,
// terminals from their stored connection states). Takes the database lock;
// never fails.
SyncStatus sync_status_snapshot(AppState& state);

// Replaces the slot's content with a copy of `status`.
void store_sync_status(AppState& state, const SyncStatus& status);

// Emits the page event "sync-status" with the JSON form. Hands the event
// off without waiting on the window's thread, so a command that holds that
// thread while it waits for the cycle lock cannot deadlock with the cycle.
Status emit_sync_status(const PageEvents& app, SyncStatus status);

// Work waiting: open terminal pushes plus the larger of unsynced visits and
// open "cloud_attendance" items (both describe the same uploads). The caller
// holds the database lock.
Result<int64_t> count_pending(db::Connection& conn);

// The JSON form: exactly the eleven keys in declaration order, null for an
// absent time or error.
nlohmann::ordered_json sync_status_json(const SyncStatus& status);

// An independent copy; readers of the slot take one and release the mutex.
SyncStatus clone_sync_status(const SyncStatus& status);

}  // namespace palvex::sync
