// The connection of a saved terminal: its stored address and port, its
// sealed password opened with the data key, and its certificate pin.
#pragma once

#include <memory>

#include "db/store.h"
#include "hikvision/client.h"
#include "hikvision/tls_pin.h"
#include "secure_storage/data_key.h"
#include "util/result.h"

namespace palvex::hikvision {

// "This device does not have a password saved." without a sealed password;
// the opening's own error when it cannot be opened. The port is https_port
// for protocol "https" (ASCII case ignored), else http_port. An https
// terminal's exchanges check and record the pin that `pins` keeps for the
// record's device_uuid. Reads no database itself.
Result<DeviceConnection> stored_device_connection(const DataKey& data_key, const db::DeviceRecord& device,
                                                  std::shared_ptr<TlsPinStore> pins);

}  // namespace palvex::hikvision
