// Who runs the retention purge: never the page's command thread, never two
// at once. A settings save and every sync cycle ask for a purge and go on at
// once; the thread "palvex-purge" runs the purges asked for, one after the
// other. A request that meets a running purge makes one more run after it
// (several such requests make one), so rows that became old or synced
// meanwhile, or a retention shortened again, are not left for a later cycle.
#pragma once

#include <atomic>
#include <functional>

#include "app_state.h"

namespace palvex::sync {

// What one purge run does.
using PurgeBody = std::function<void(AppState&)>;

// Asks for a purge and returns without waiting for it. Without a running
// "palvex-purge" (a desk whose thread could not be started, a test without
// threads) the asker runs it itself, unless another purge runs: that one
// runs it after its own.
void request_purge(AppState& state);

// One purge: purge_old_attendance, its failure logged as a warning (the
// rows of finished batches stay deleted; the next request tries again).
void run_retention_purge(AppState& state);

// Starts "palvex-purge" (purge_loop). The requests are its from this call
// on, so none made meanwhile runs on its asker's thread; false when the
// thread could not be started, and the askers then run their own.
bool start_purge_thread(const SharedState& state);

// Body of "palvex-purge": serves the requests with `body`, one at a time,
// until `stop` (never in the application). Whoever starts it sets
// purge_control.served first; a test that stops it sets `stop` and then
// notifies purge_control.wake under its mutex.
void purge_loop(SharedState state, PurgeBody body = run_retention_purge, const std::atomic<bool>* stop = nullptr);

}  // namespace palvex::sync
