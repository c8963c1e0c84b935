// The recording step for every terminal event, pushed or pulled: one raw
// row per event, and for an access attempt by an identified person one
// attendance row (check-in, check-out or denial) with its cloud upload item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_state.h"
#include "hikvision/access_event.h"
#include "util/result.h"

namespace palvex::hikvision {

enum class RecordOutcome {
  Recorded,         // a new attendance row was written (also by healing)
  AlreadyRecorded,  // a known event, or a scan inside the duplicate window
  DeviceEventOnly,  // stored as a raw event only
};

// How the event reached the desk: pushed by the terminal (listener, alert
// stream) or pulled from its log.
enum class EventOrigin { Pushed, Pulled };

// Records `event` for the terminal `device_id` with that terminal's
// `direction`. Takes the database lock for the whole step and commits before
// it returns, so an event is durable once this succeeds. Recording is
// idempotent by the event's reference: a second delivery of the same event,
// under any row of the same unit, is AlreadyRecorded, and so is the same
// scan (serial, person, logged time) stored in another recent log of the
// unit. A pushed scan at a serial the desk holds with another scan shows the
// log was reset: it starts the next log and is recorded there. A pushed
// serial at or below the pull floor that the desk holds nowhere is left to
// the pull, unless it was logged after the floor's scan (the log was reset
// too). The event pull calls it directly with the log it read
// (`pulled_log`; none: the current one); pushed events come through
// handle_access_event.
Result<RecordOutcome> record_access_event(AppState& state, int64_t device_id, const std::string& direction,
                                          AccessEvent event, EventOrigin origin,
                                          std::optional<int64_t> pulled_log = std::nullopt);

// The same step for a caller that holds the lock and has a transaction open
// (the recorder puts several events in one). The step runs in a savepoint of
// its own: on failure nothing of it stays, and the caller's earlier work is
// untouched.
Result<RecordOutcome> record_access_event_locked(db::Connection& conn, int64_t device_id,
                                                 const std::string& direction, AccessEvent event,
                                                 EventOrigin origin);

}  // namespace palvex::hikvision
