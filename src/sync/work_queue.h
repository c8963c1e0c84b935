// The terminal step of the sync cycle and the first half of every
// device-poll pass: works off due member pushes with their retry schedule,
// then polls every active terminal once for new access events.
#pragma once

#include <cstdint>
#include <string>

#include "app_state.h"
#include "util/result.h"

namespace palvex::sync {

// Terminal text of the status: "not_configured" (no active terminal),
// "offline" (none answered), "warning" (some failed) or "online". An
// AppError only for database failures reading items, terminals or addresses.
// The database lock is taken per query and update, never during a terminal
// exchange.
Result<std::string> run_hikvision_sync(const SharedState& state);

// The member pushes of one pass: for each terminal with due items, up to 25
// of them, access withdrawn first, then other access changes, then routine
// re-pushes, oldest first within each. Each terminal's pushes run on their
// own thread; a terminal that cannot be reached gets one attempt per pass,
// and none starts a push after a few seconds, so no terminal holds up
// another for long. An AppError only for a failed read of the items.
Status work_member_pushes(const SharedState& state);

// Removes 'done' items older than a week, in batches with the database lock
// released between them; gives how many went.
Result<int64_t> remove_old_done_items(AppState& state);

// Seconds to wait after a push that failed for a reason other than the
// terminal being unreachable, by the item's new attempt count.
int64_t member_push_retry_delay_secs(int64_t new_attempts);

}  // namespace palvex::sync
