// The connection of a saved terminal: its stored address and port, its
// sealed password opened with the data key, and its certificate pin.
#pragma once

#include "app_state.h"
#include "db/store.h"
#include "hikvision/client.h"
#include "util/result.h"

namespace palvex::hikvision {

// "This device does not have a password saved." without a sealed password;
// the opening's own error when it cannot be opened. The port is https_port
// for protocol "https" (ASCII case ignored), else http_port. An https
// terminal's exchanges check and record the pin kept for its device_uuid.
// Takes the database lock briefly; the caller must not hold it.
Result<DeviceConnection> stored_device_connection(const SharedState& state, const db::DeviceRecord& device);

}  // namespace palvex::hikvision
