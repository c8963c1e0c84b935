/*
 * Builds a terminal's client connection from its database record: it requires a sealed password,
 * opens it with the data key, picks the port that fits the protocol and passes on the first error.
 */
#include "hikvision/saved_connection.h"

#include "secure_storage/sealed_secret.h"
#include "util/text.h"

namespace palvex::hikvision {

Result<DeviceConnection> stored_device_connection(const DataKey& data_key, const db::DeviceRecord& device,
                                                  std::shared_ptr<TlsPinStore> pins) {
  if (!device.encrypted_password || device.encrypted_password->empty())
    return new_app_error("This device does not have a password saved.");
  PV_ASSIGN_OR_RETURN(std::string password, secure_storage::decrypt_secret(data_key, *device.encrypted_password));
  const bool https = util::ascii_iequals(device.protocol, "https");
  PV_ASSIGN_OR_RETURN(DeviceConnection connection,
                      device_connection(device.protocol, device.ip_address, https ? device.https_port : device.http_port,
                                        device.username, password));
  // Plain HTTP presents no certificate to compare, so the pin store is left unused there.
  if (connection.use_https) connection.tls_pin = TlsPinSlot{device.device_uuid, std::move(pins)};
  return connection;
}

}  // namespace palvex::hikvision
