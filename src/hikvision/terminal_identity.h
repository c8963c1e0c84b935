// The unit behind a terminal row, as its deviceInfo reports it: checked
// against the serial number the row keeps, and stored on the row.
#pragma once

#include "app_state.h"
#include "hikvision/device_setup.h"
#include "util/result.h"

namespace palvex::hikvision {

// "The device at this address does not match the saved serial number." when
// the row keeps a serial number and the unit reports another (the row is
// left as it was). Otherwise stores the identity on the row and marks it
// online; a row that learns its serial number here gives its events the
// unit's name (adopt_terminal_serial). Takes the database lock.
Status confirm_terminal_identity(AppState& state, int64_t device_id, const DeviceIdentity& identity);

}  // namespace palvex::hikvision
