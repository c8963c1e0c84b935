// Where the desk keeps its terminals' certificate pins: the sync_state table
// of its database. The client takes them through TlsPinStore and reads no
// database itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app_state.h"
#include "db/connection.h"
#include "hikvision/tls_pin.h"
#include "util/result.h"

namespace palvex::hikvision {

// The sync_state key of a terminal's pin: "device_tls_pin_" + device_uuid.
std::string tls_pin_key(std::string_view device_uuid);

// Pins kept in sync_state of the desk's database (locked per call).
std::shared_ptr<TlsPinStore> database_pin_store(SharedState state);

// Forgets a terminal's pin; removing a terminal calls it. A missing pin is
// not an error. The caller holds the database lock.
Status remove_tls_pin(db::Connection& conn, std::string_view device_uuid);

}  // namespace palvex::hikvision
