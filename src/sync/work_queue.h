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

// Seconds to wait after a push that failed for a reason other than the
// terminal being unreachable, by the item's new attempt count.
int64_t member_push_retry_delay_secs(int64_t new_attempts);

}  // namespace palvex::sync
