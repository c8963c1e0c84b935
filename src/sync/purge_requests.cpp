#include "sync/purge_requests.h"

#include <mutex>

#include "logging/logging.h"
#include "sync/retention.h"
#include "util/thread.h"

namespace palvex::sync {

namespace {

// Runs what is owed until nothing is; `lock` holds the control's mutex on
// entry and on return, and is released around each run.
void run_owed(PurgeControl& control, std::unique_lock<std::mutex>& lock, AppState& state, const PurgeBody& body) {
  while (control.requested && !control.running) {
    control.requested = false;
    control.running = true;
    lock.unlock();
    try {
      body(state);
    } catch (...) {
      // A purge that ended early is retried on the next request; it must
      // not leave `running` set and every later purge waiting.
      logging::warn(logging::kTargetSync, "attendance retention purge skipped", {{"detail", "unexpected failure"}});
    }
    lock.lock();
    control.running = false;
  }
  // The worker may be waiting for the end of a purge run by an asker.
  control.wake.notify_all();
}

}  // namespace

void request_purge(AppState& state) {
  PurgeControl& control = state.purge_control;
  std::unique_lock lock(control.mutex);
  control.requested = true;
  if (control.served) {
    control.wake.notify_all();
    return;
  }
  run_owed(control, lock, state, run_retention_purge);
}

void run_retention_purge(AppState& state) {
  const auto purged = purge_old_attendance(state);
  if (!purged.ok()) {
    logging::warn(logging::kTargetSync, "attendance retention purge skipped", {{"detail", purged.error().detail}});
  }
}

bool start_purge_thread(const SharedState& state) {
  {
    std::lock_guard lock(state->purge_control.mutex);
    state->purge_control.served = true;
  }
  if (util::spawn_named_thread("palvex-purge", [state] { purge_loop(state); })) return true;
  // Nothing serves them: what was asked meanwhile runs here.
  std::unique_lock lock(state->purge_control.mutex);
  state->purge_control.served = false;
  run_owed(state->purge_control, lock, *state, run_retention_purge);
  return false;
}

void purge_loop(SharedState state, PurgeBody body, const std::atomic<bool>* stop) {
  PurgeControl& control = state->purge_control;
  std::unique_lock lock(control.mutex);
  const auto stopping = [stop] { return stop != nullptr && *stop; };
  while (true) {
    control.wake.wait(lock, [&] { return (control.requested && !control.running) || stopping(); });
    if (stopping()) break;
    run_owed(control, lock, *state, body);
  }
  control.served = false;
}

}  // namespace palvex::sync
