// The two synchronisation threads. Both are started once by start-up and
// run for the life of the process.
#pragma once

#include <chrono>
#include <optional>

#include "app_state.h"
#include "db/connection.h"
#include "sync/page_events.h"

namespace palvex::sync {

// How long the threads wait between turns. Process-wide so that tests and
// benchmarks can shorten the waits.
struct SyncLoopTiming {
  std::chrono::milliseconds device_poll_period{4000};
  // Stands in for the stored interval when set.
  std::optional<std::chrono::milliseconds> sync_interval;
};
SyncLoopTiming sync_loop_timing();
void set_sync_loop_timing(const SyncLoopTiming& timing);

// The setting palvex_sync_interval_secs (default 60) clamped to
// 15..86,400 seconds. The caller holds the database lock.
std::chrono::seconds sync_interval(db::Connection& conn);

// One device-poll pass: work queue and device polls, then the cloud pass,
// results discarded, status slot untouched. Only tries sync_cycle_lock:
// returns false without doing anything while a cycle or another pass holds it.
bool device_poll_pass(const SharedState& state);

// Body of "palvex-device-poll": a pass every poll period, the first one
// period after the start. Never returns.
void device_poll_loop(SharedState state);

// Body of "palvex-sync": a cycle at once, then one after every interval (or
// earlier when woken through sync_control). Never returns.
void sync_loop(PageEvents app, SharedState state);

}  // namespace palvex::sync
