/*
 * Builds connections to terminals from stored or typed values, reads the identity a terminal
 * reports, and decides whether that identity may be kept for the saved row. A DeviceTestInput goes
 * through load_device_connection and read_identity_reply to become a DeviceInfoReply, which is
 * then checked against the row. The entry points differ in what they accept: a test uses typed
 * values and records no pin, a probe and an address change only check the serial number, and a
 * fetch lets a new one replace the old. Each lock is limited to a short block and released before
 * the terminal is contacted.
 */
#include "commands/device_identity.h"

#include "auth/sessions.h"
#include "commands/audit.h"
#include "commands/device_commands.h"
#include "db/store.h"
#include "hikvision/device_address.h"
#include "hikvision/pin_store.h"
#include "hikvision/terminal_identity.h"
#include "secure_storage/sealed_secret.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

// The identity as read. A serial number the terminal reports replaces the
// saved one; one it does not report leaves the saved one in place, since a
// row without its unit's serial number would name that unit's events anew
// and pull them again as new visits.
Status store_identity_as_read(AppState& state, int64_t device_id, const hikvision::DeviceIdentity& identity) {
  if (!identity.serial_number.empty()) {
    auto conn = state.db_conn.lock();
    // Touches only a row that already holds a different serial number: a saved "A1" with "B2"
    // reported becomes "B2". A NULL or empty one is left to the confirmation below.
    PV_RETURN_IF_ERROR(conn->execute(
        "UPDATE devices SET serial_number = ?2 WHERE id = ?1 AND serial_number IS NOT NULL AND serial_number <> '' "
        "AND serial_number <> ?2",
        device_id, identity.serial_number));
  }
  // Runs after the replacement, so it compares the identity with the new serial number and not
  // with the one just replaced.
  return hikvision::confirm_terminal_identity(state, device_id, identity);
}

Result<bool> device_exists(db::Connection& conn, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(int64_t count, conn.query_int64("SELECT COUNT(*) FROM devices WHERE id = ?1", device_id));
  return count > 0;
}

// Checks a saved terminal's pin but never records one: typed values may
// reach another terminal, whose key must not become the saved one's.
class CheckOnlyPins : public hikvision::TlsPinStore {
 public:
  explicit CheckOnlyPins(std::shared_ptr<hikvision::TlsPinStore> pins) : pins_(std::move(pins)) {}
  // Loading still goes to the real store, so a key already pinned is there to be compared.
  Result<std::optional<std::string>> load(std::string_view device_uuid) override { return pins_->load(device_uuid); }
  // Reports success without writing, so a first contact can go on while the real store stays
  // unchanged.
  Status save_first(std::string_view, std::string_view) override { return ok_status(); }

 private:
  std::shared_ptr<hikvision::TlsPinStore> pins_;
};

// The stored address with its connection and identity; no write.
Result<DeviceInfoReply> read_saved_identity(const SharedState& state, int64_t device_id) {
  // The address and the sealed password both come from the row, so a caller that changes the
  // address must have written it before calling this.
  PV_ASSIGN_OR_RETURN(DeviceTestInput address, load_device_address(*state, device_id));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection, load_device_connection(state, address));
  return read_identity_reply(connection, address.ip_address);
}

}  // namespace

// A missing password is read as empty, which together with a device_id means the stored one.
// Without a device_id the values describe a terminal that need not be saved yet. Nothing is
// validated here.
Result<DeviceTestInput> read_device_test_input(const FieldReader& fields) {
  DeviceTestInput input;
  PV_ASSIGN_OR_RETURN(input.protocol, fields.text("protocol"));
  PV_ASSIGN_OR_RETURN(input.ip_address, fields.text("ip_address"));
  PV_ASSIGN_OR_RETURN(input.http_port, fields.integer("http_port"));
  PV_ASSIGN_OR_RETURN(input.https_port, fields.integer("https_port"));
  PV_ASSIGN_OR_RETURN(input.username, fields.text("username"));
  PV_ASSIGN_OR_RETURN(input.password, fields.text_or("password", ""));
  PV_ASSIGN_OR_RETURN(input.device_id, fields.optional_integer("device_id"));
  return input;
}

nlohmann::ordered_json device_info_json(const DeviceInfoReply& reply) {
  nlohmann::ordered_json out;
  out["model"] = reply.identity.model;
  out["serial_number"] = reply.identity.serial_number;
  out["mac_address"] = reply.identity.mac_address;
  out["firmware"] = reply.identity.firmware;
  out["device_name"] = reply.identity.device_name;
  out["ip_address"] = reply.ip_address;
  out["connection_status"] = reply.connection_status;
  return out;
}

// The password stays empty on purpose: with device_id set, load_device_connection then takes the
// sealed one from the row. This takes the lock itself and drops it on return, so call it without
// holding the lock.
Result<DeviceTestInput> load_device_address(AppState& state, int64_t device_id) {
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT protocol, ip_address, http_port, https_port, username FROM devices "
                                    "WHERE id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return db::db_error(db::kNoRowsText);
  DeviceTestInput address;
  PV_ASSIGN_OR_RETURN(address.protocol, stmt.get_text(0));
  PV_ASSIGN_OR_RETURN(address.ip_address, stmt.get_text(1));
  PV_ASSIGN_OR_RETURN(address.http_port, stmt.get_int64(2));
  PV_ASSIGN_OR_RETURN(address.https_port, stmt.get_int64(3));
  PV_ASSIGN_OR_RETURN(address.username, stmt.get_text(4));
  address.device_id = device_id;
  return address;
}

// A typed password wins over the stored one, which is read only when none was typed. With neither,
// for instance a saved row whose encrypted_password is NULL, the caller gets "Enter the device
// password." and no connection is built.
Result<hikvision::DeviceConnection> load_device_connection(const SharedState& state, const DeviceTestInput& input) {
  std::string password = input.password;
  std::optional<std::string> device_uuid;
  if (input.device_id) {
    std::optional<std::string> sealed;
    {
      auto conn = state->db_conn.lock();
      if (password.empty()) {
        PV_ASSIGN_OR_RETURN(sealed, db::query_optional_text(*conn, "SELECT encrypted_password FROM devices WHERE id = ?1",
                                                            *input.device_id));
      }
      // A missing row is tolerated here, unlike other database errors: with a typed password the
      // connection is still built, only without a pin.
      Result<std::string> uuid = db::query_text(*conn, "SELECT device_uuid FROM devices WHERE id = ?1", *input.device_id);
      if (uuid.ok()) {
        device_uuid = std::move(uuid).value();
      } else if (!db::is_no_rows(uuid.error())) {
        return uuid.error();
      }
    }
    // Decrypted after the lock is released; `sealed` is a local copy, so the row is no longer
    // needed.
    if (sealed) {
      PV_ASSIGN_OR_RETURN(password, secure_storage::decrypt_secret(state->data_key, *sealed));
    }
  }
  if (password.empty()) return new_app_error("Enter the device password.");
  // Selects the port as well: with "HTTPS", HTTP port 80 and HTTPS port 443, the connection goes
  // to 443. Any other protocol text takes the HTTP port.
  const bool https = util::ascii_iequals(input.protocol, "https");
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection,
                      hikvision::device_connection(input.protocol, input.ip_address,
                                                   https ? input.https_port : input.http_port, input.username,
                                                   password));
  // A pin needs both TLS and a saved terminal. It is keyed by the uuid and not by the address, so
  // it still applies after the terminal moves to another address.
  if (connection.use_https && device_uuid) {
    connection.tls_pin = hikvision::TlsPinSlot{*device_uuid, hikvision::database_pin_store(state)};
  }
  return connection;
}

Result<DeviceInfoReply> read_identity_reply(const hikvision::DeviceConnection& connection,
                                            std::string_view ip_address) {
  PV_ASSIGN_OR_RETURN(hikvision::DeviceIdentity identity, hikvision::read_device_info(connection));
  // connection_status is not assigned here, so the reply keeps the default of its type. It is
  // returned only when the terminal was read successfully.
  DeviceInfoReply reply;
  reply.identity = std::move(identity);
  reply.ip_address = std::string(ip_address);
  return reply;
}

Status check_device_serial(AppState& state, int64_t device_id, const hikvision::DeviceIdentity& identity) {
  // The terminal layer's check also gives events recorded under the row the
  // unit's name when the row learns its serial number here.
  return hikvision::confirm_terminal_identity(state, device_id, identity);
}

Result<DeviceInfoReply> test_device_connection(const SharedState& state, std::string_view session_token,
                                               const DeviceTestInput& input) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection, load_device_connection(state, input));
  // Must come before the read below, which is the first contact with the terminal. With the
  // ordinary store in place, that contact could record the key of whatever unit the typed address
  // reaches.
  if (connection.tls_pin) connection.tls_pin->store = std::make_shared<CheckOnlyPins>(connection.tls_pin->store);
  PV_ASSIGN_OR_RETURN(DeviceInfoReply reply, read_identity_reply(connection, input.ip_address));
  if (input.device_id) {
    // Typed values may reach another terminal: its identity is stored only
    // when it passes the saved terminal's serial check.
    bool exists = false;
    {
      // The block ends the lock before check_device_serial, which works from the state and not
      // from this connection.
      auto conn = state->db_conn.lock();
      PV_ASSIGN_OR_RETURN(exists, device_exists(*conn, *input.device_id));
    }
    // An id whose row is gone skips the check, and the page still gets the identity. For an
    // existing row, a failed check is returned in place of the reply.
    if (exists) PV_RETURN_IF_ERROR(check_device_serial(*state, *input.device_id, reply.identity));
  }
  return reply;
}

Result<DeviceInfoReply> fetch_device_info(const SharedState& state, std::string_view session_token,
                                          int64_t device_id) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(DeviceInfoReply reply, read_saved_identity(state, device_id));
  // Of the entry points here, only this one can put a reported serial number in place of a
  // different saved one, so it suits a unit that has been exchanged. A failed read returns earlier
  // and leaves the row as it was.
  PV_RETURN_IF_ERROR(store_identity_as_read(*state, device_id, reply.identity));
  return reply;
}

Result<DeviceInfoReply> probe_device(const SharedState& state, std::string_view session_token, int64_t device_id) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(DeviceInfoReply reply, read_saved_identity(state, device_id));
  // Only confirms the identity against the row and does not first replace the serial number, which
  // is the difference from fetch_device_info.
  PV_RETURN_IF_ERROR(check_device_serial(*state, device_id, reply.identity));
  return reply;
}

Result<DeviceInfoReply> update_device_address(const SharedState& state, std::string_view session_token,
                                              int64_t device_id, std::string_view ip_address, int64_t http_port,
                                              int64_t https_port, std::string_view protocol) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  const std::string address(util::trim_unicode(ip_address));
  // Nothing is stored that the terminal client would refuse.
  if (address.empty()) return new_app_error("Enter the device IP address.");
  // Refused before the row is touched, so an address that cannot form a URL host never replaces a
  // working one.
  if (!hikvision::url_host_of_address(address)) return new_app_error("The device IP address is not valid.");
  if (!valid_ports(http_port, https_port)) return new_app_error("Enter a valid HTTP and HTTPS port.");
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(bool exists, device_exists(*conn, device_id));
    if (!exists) return new_app_error("That device could not be found.");
    // Written before the terminal is contacted, because read_saved_identity takes the address from
    // the row. If the terminal then does not answer, or fails the serial check, the error is
    // returned but the new address and its audit entry stay.
    PV_RETURN_IF_ERROR(conn->execute(
        "UPDATE devices SET ip_address = ?2, http_port = ?3, https_port = ?4, protocol = ?5, updated_at = ?6 "
        "WHERE id = ?1",
        device_id, address, http_port, https_port, normalized_protocol(protocol), util::now_rfc3339()));
    // Audited as an address change even when only a port or the protocol differs, as the old
    // values are not compared here.
    PV_RETURN_IF_ERROR(write_audit(*conn, session.user_id, audit_action::kDeviceIpChanged, "device",
                                   std::to_string(device_id), std::nullopt));
  }
  PV_ASSIGN_OR_RETURN(DeviceInfoReply reply, read_saved_identity(state, device_id));
  PV_RETURN_IF_ERROR(check_device_serial(*state, device_id, reply.identity));
  return reply;
}

}  // namespace palvex::commands
