#include "hikvision/saved_connection.h"

#include "secure_storage/sealed_secret.h"
#include "util/text.h"

namespace palvex::hikvision {

Result<DeviceConnection> stored_device_connection(const SharedState& state, const db::DeviceRecord& device) {
  if (!device.encrypted_password || device.encrypted_password->empty())
    return new_app_error("This device does not have a password saved.");
  PV_ASSIGN_OR_RETURN(std::string password,
                      secure_storage::decrypt_secret(state->data_key, *device.encrypted_password));
  const bool https = util::ascii_iequals(device.protocol, "https");
  PV_ASSIGN_OR_RETURN(DeviceConnection connection,
                      device_connection(device.protocol, device.ip_address, https ? device.https_port : device.http_port,
                                        device.username, password));
  if (connection.use_https) {
    std::string device_uuid;
    {
      auto conn = state->db_conn.lock();
      PV_ASSIGN_OR_RETURN(device_uuid,
                          db::query_text(*conn, "SELECT device_uuid FROM devices WHERE id = ?1", device.id));
    }
    connection.tls_pin = TlsPinSlot{std::move(device_uuid), database_pin_store(state)};
  }
  return connection;
}

}  // namespace palvex::hikvision
