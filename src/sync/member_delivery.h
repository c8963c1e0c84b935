// Delivery of one cached member to one terminal, with its bookkeeping in
// device_members and the terminal's connection status.
#pragma once

#include <cstdint>

#include "app_state.h"
#include "util/result.h"

namespace palvex::sync {

// Pushes the member's person record (access flag, validity, screen name),
// reads it back for the enrolment counts and records the outcome. A failed
// push is recorded before its error is returned; the terminal is marked
// offline only when it could not be reached. Never holds the database lock
// while it talks to the terminal; deliveries of the same member to the same
// terminal run one at a time.
Status deliver_member_to_device(const SharedState& state, int64_t palvex_user_id, int64_t device_id);

}  // namespace palvex::sync
