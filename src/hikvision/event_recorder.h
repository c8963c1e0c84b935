// The recorder: moves the pushed events of the event inbox into the main
// database, oldest first, several in one transaction, and removes them from
// the inbox only once that transaction has committed. A kill in between
// leaves them in the inbox; moving them again finds them recorded already
// (by their source reference), so each event is recorded once.
#pragma once

#include <atomic>
#include <cstddef>

#include "app_state.h"
#include "util/result.h"

namespace palvex::hikvision {

// Events recorded in one transaction at most.
inline constexpr std::size_t kRecorderBatch = 64;

// Moves every row now in the inbox; gives how many were moved. Stops at the
// first event that cannot be recorded (that event and the later ones stay
// in the inbox) and returns that failure.
Result<std::size_t> drain_event_inbox(const SharedState& state, std::size_t batch = kRecorderBatch);

// Body of "palvex-event-recorder": drains at once (what a kill left behind)
// and then whenever new events are committed, until `stop` (never in the
// application). A failure is logged and retried after a growing pause.
void run_event_recorder(SharedState state, const std::atomic<bool>* stop = nullptr);

}  // namespace palvex::hikvision
