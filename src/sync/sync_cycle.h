// One full synchronisation cycle: member download, terminal work queue and
// device polls, attendance-cloud pass, a request for the retention purge,
// then the status.
#pragma once

#include <string>

#include "app_state.h"
#include "sync/page_events.h"
#include "sync/sync_status.h"

namespace palvex::sync {

// The texts of the three steps, from which the final status is computed.
struct StepTexts {
  std::string member;
  std::string terminal;
  std::string cloud;
};

// The final status of a cycle from its step texts, the pending count and the
// stored last error (an empty text counts as none). `snapshot` supplies the
// times written during the cycle.
SyncStatus final_sync_status(SyncStatus snapshot, const StepTexts& texts, int64_t pending_count,
                             std::optional<std::string> last_error);

// Runs one cycle to its end; never fails (every step failure becomes a step
// text and a log line). Waits for sync_cycle_lock and holds it throughout;
// the database lock is taken per unit of work and never across a request.
// Writes the status slot twice ("syncing", then the result) and emits both.
void run_sync_cycle(const PageEvents& app, const SharedState& state);

}  // namespace palvex::sync
