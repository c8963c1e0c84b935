/*
 * Builds a saved terminal's connection around a pin slot chosen by the caller, and makes such a
 * slot for a terminal known by its row id.
 */
#include "hikvision/client.h"
#include "secure_storage/sealed_secret.h"
#include "util/text.h"

namespace palvex::hikvision {

Result<DeviceConnection> stored_device_connection(const db::DeviceRecord& device, const DataKey& data_key,
                                                  std::optional<TlsPinSlot> tls_pin) {
  if (!device.encrypted_password || device.encrypted_password->empty()) {
    return new_app_error("This device does not have a password saved.");
  }
  PV_ASSIGN_OR_RETURN(std::string password, secure_storage::decrypt_secret(data_key, *device.encrypted_password));
  int64_t port = util::ascii_iequals(device.protocol, "https") ? device.https_port : device.http_port;
  PV_ASSIGN_OR_RETURN(DeviceConnection connection,
                      device_connection(device.protocol, device.ip_address, port, device.username, password));
  // Set whatever the protocol is; nullopt leaves the connection without a pin slot.
  connection.tls_pin = std::move(tls_pin);
  return connection;
}

// The connection serves only to look up device_uuid, the name the pin is kept under; the slot's
// store works from the shared state.
Result<TlsPinSlot> saved_terminal_pin_slot(db::Connection& conn, int64_t device_id, SharedState state) {
  PV_ASSIGN_OR_RETURN(db::Statement statement, conn.prepare("SELECT device_uuid FROM devices WHERE id = ?1"));
  PV_RETURN_IF_ERROR(statement.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool found, statement.step());
  // An unknown id is an error, so no slot is made without a terminal behind it.
  if (!found) return db::db_error(db::kNoRowsText);
  return TlsPinSlot{statement.column_text(0), database_pin_store(std::move(state))};
}

}  // namespace palvex::hikvision
