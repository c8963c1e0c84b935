/*
 * Runs two endless loops that share sync_cycle_lock: full cycles with an interruptible wait
 * between them, and device polls that skip their turn when the lock is taken. The wait times sit
 * behind their own mutex and are read anew each turn.
 */
#include "sync/sync_loop.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "db/store.h"
#include "sync/cloud_pass.h"
#include "sync/sync_cycle.h"
#include "sync/work_queue.h"

namespace palvex::sync {

namespace {
std::mutex g_timing_mutex;
SyncLoopTiming g_timing;
}  // namespace

SyncLoopTiming sync_loop_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

void set_sync_loop_timing(const SyncLoopTiming& timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

std::chrono::seconds sync_interval(db::Connection& conn) {
  const int64_t secs = db::read_int_setting(conn, "palvex_sync_interval_secs", 60);
  // A stored 5 becomes 15, so a tiny or negative value cannot make the loop spin.
  return std::chrono::seconds(std::clamp<int64_t>(secs, 15, 86'400));
}

bool device_poll_pass(const SharedState& state) {
  std::unique_lock cycle(state->sync_cycle_lock, std::try_to_lock);
  if (!cycle.owns_lock()) return false;
  // Each step logs and records its own failures; the next cycle shows them.
  (void)run_hikvision_sync(state);
  (void)run_cloud_sync(state);
  return true;
}

void device_poll_loop(SharedState state) {
  while (true) {
    std::this_thread::sleep_for(sync_loop_timing().device_poll_period);
    (void)device_poll_pass(state);
  }
}

void sync_loop(PageEvents app, SharedState state) {
  while (true) {
    run_sync_cycle(app, state);
    std::chrono::milliseconds wait;
    if (const auto injected = sync_loop_timing().sync_interval) {
      wait = *injected;
    } else {
      // The database lock ends with this block and is not held during the wait.
      auto conn = state->db_conn.lock();
      wait = sync_interval(*conn);
    }
    std::unique_lock lock(state->sync_control.mutex);
    // A request made during the cycle has already set the flag, so the wait returns at once;
    // several requests before this point lead to one cycle.
    state->sync_control.wake.wait_for(lock, wait, [&state] { return state->sync_control.sync_requested; });
    state->sync_control.sync_requested = false;
  }
}

}  // namespace palvex::sync
