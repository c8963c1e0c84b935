/*
 * Keeps the table of terminals: it reads the page's fields, normalises them, writes the row and
 * turns rows back into JSON. Saving flows from read_device_input through the normalisers into one
 * INSERT or UPDATE, and then reloads the row for the answer. Removal first works on the rows that
 * refer to the terminal and deletes its own row near the end, inside one transaction. Functions
 * taking a db::Connection expect the caller to hold the lock, while those taking AppState lock it
 * themselves after the session check.
 */
#include "commands/device_commands.h"

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "hikvision/client.h"
#include "hikvision/event_reference.h"
#include "hikvision/pin_store.h"
#include "logging/logging.h"
#include "secure_storage/sealed_secret.h"
#include "sync/device_poll.h"
#include "util/random.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// `tail` is joined into the SQL as it stands, so pass fixed text only and never a value from the
// page. A row that cannot be read fails the whole list; it is not skipped.
Result<std::vector<db::Device>> select_devices(db::Connection& conn, std::string_view tail) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT " + std::string(db::kDeviceColumns) + " FROM devices " + std::string(tail)));
  std::vector<db::Device> devices;
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    PV_ASSIGN_OR_RETURN(db::Device device, db::device_from_row(stmt));
    devices.push_back(std::move(device));
  }
  return devices;
}

// The removal's statements; the caller holds the transaction.
Status remove_device_rows(db::Connection& conn, int64_t device_id, int64_t user_id) {
  const std::string id_text = std::to_string(device_id);
  const std::string id_prefix = id_text + ":";
  // Read up front because the event log and TLS pin steps below need the terminal's identity, and
  // its row is deleted before the function ends.
  PV_ASSIGN_OR_RETURN(hikvision::TerminalIdentity row, hikvision::load_terminal_identity(conn, device_id));
  const std::string& device_uuid = row.device_uuid;
  PV_RETURN_IF_ERROR(conn.execute("DELETE FROM device_members WHERE device_id = ?1", device_id));
  // Rows the cloud has not taken yet keep which terminal they came from, so
  // their upload still names it once the link is gone.
  PV_RETURN_IF_ERROR(conn.execute("UPDATE attendance_events SET removed_device_uuid = ?2 "
                                  "WHERE device_id = ?1 AND cloud_sync_status <> 'synced'",
                                  device_id, device_uuid));
  // Must follow the update above, which finds its rows by device_id. With the link cleared first,
  // no row would match and the waiting visits would lose their terminal.
  PV_RETURN_IF_ERROR(conn.execute("UPDATE attendance_events SET device_id = NULL WHERE device_id = ?1", device_id));
  PV_RETURN_IF_ERROR(conn.execute("UPDATE device_events SET removed_device_uuid = ?2 "
                                  "WHERE device_id = ?1 AND cloud_sync_status <> 'synced'",
                                  device_id, device_uuid));
  // The same order as for attendance_events: the uuid is noted on unsent rows before the link is
  // cleared.
  PV_RETURN_IF_ERROR(conn.execute("UPDATE device_events SET device_id = NULL WHERE device_id = ?1", device_id));
  // The terminal's own items, and every item "<id>:..." of any type (its
  // member pushes among them); "5:" never matches those of 15 or 52.
  PV_RETURN_IF_ERROR(conn.execute(
      "DELETE FROM sync_queue WHERE (entity_type = 'device' AND entity_id = ?1) "
      "OR substr(entity_id, 1, length(?2)) = ?2",
      id_text, id_prefix));
  // These keys end in the bare id, so terminal 5 loses exactly prefix + "5". A key left behind
  // would be taken for that of any later terminal given the same id.
  for (std::string_view prefix :
       {sync::kDeviceTimeSyncedKey, sync::kDeviceListenConfiguredKey, sync::kDeviceEventsSinceKey}) {
    PV_RETURN_IF_ERROR(conn.execute("DELETE FROM sync_state WHERE key = ?1", std::string(prefix) + id_text));
  }
  PV_RETURN_IF_ERROR(hikvision::forget_row_event_log(conn, row));
  // Pins are filed under the device_uuid, not the row id, hence the uuid read at the start.
  PV_RETURN_IF_ERROR(hikvision::remove_tls_pin(conn, device_uuid));
  // Deleted only after the members, visits and events above have stopped pointing at it.
  PV_RETURN_IF_ERROR(conn.execute("DELETE FROM devices WHERE id = ?1", device_id));
  // Written inside the caller's transaction: if the audit row fails, the error returns before the
  // commit and the removal does not take effect.
  return write_audit(conn, user_id, audit_action::kDeviceRemoved, "device", id_text, std::nullopt);
}

}  // namespace

// The first field that cannot be read ends the reading, so the order here decides which error the
// page sees. Values are taken as given; trimming, defaults and port checks happen in save_device.
Result<DeviceInput> read_device_input(const FieldReader& fields) {
  DeviceInput input;
  PV_ASSIGN_OR_RETURN(input.id, fields.optional_integer("id"));
  PV_ASSIGN_OR_RETURN(input.name, fields.text("name"));
  PV_ASSIGN_OR_RETURN(input.device_type, fields.text_or("device_type", ""));
  PV_ASSIGN_OR_RETURN(input.ip_address, fields.text("ip_address"));
  PV_ASSIGN_OR_RETURN(input.protocol, fields.text("protocol"));
  PV_ASSIGN_OR_RETURN(input.http_port, fields.integer("http_port"));
  PV_ASSIGN_OR_RETURN(input.https_port, fields.integer("https_port"));
  PV_ASSIGN_OR_RETURN(input.username, fields.text("username"));
  PV_ASSIGN_OR_RETURN(input.password, fields.optional_text("password"));
  PV_ASSIGN_OR_RETURN(input.location_name, fields.text_or("location_name", ""));
  PV_ASSIGN_OR_RETURN(input.direction, fields.text_or("direction", ""));
  return input;
}

// Anything unrecognised becomes "http" without an error: "HTTPS" gives "https", but "https " with
// a trailing space gives "http".
std::string normalized_protocol(std::string_view protocol) {
  return util::ascii_iequals(protocol, "https") ? "https" : "http";
}

// Case counts here, unlike for the protocol: "Entrance" is not recognised and becomes "both".
std::string normalized_direction(std::string_view direction) {
  if (direction == "entrance" || direction == "exit" || direction == "both") return std::string(direction);
  return "both";
}

std::string normalized_device_type(std::string_view device_type) {
  std::string type = trimmed(device_type);
  return type.empty() ? "face_terminal" : type;
}

// Both ports must be valid although a connection uses only the one its protocol selects, since the
// row stores both. 1 and 65535 pass, 0 and 65536 do not.
bool valid_ports(int64_t http_port, int64_t https_port) {
  auto valid = [](int64_t port) { return port >= 1 && port <= 65535; };
  return valid(http_port) && valid(https_port);
}

// A missing id is an error, db::kNoRowsText, and not an empty result, so callers need no separate
// check for it.
Result<db::Device> load_device(db::Connection& conn, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT " + std::string(db::kDeviceColumns) + " FROM devices WHERE id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return db::db_error(db::kNoRowsText);
  return db::device_from_row(stmt);
}

nlohmann::ordered_json device_json(const db::Device& device) {
  nlohmann::ordered_json out;
  out["id"] = device.id;
  out["device_uuid"] = device.device_uuid;
  out["name"] = device.name;
  out["device_type"] = device.device_type;
  out["manufacturer"] = device.manufacturer;
  out["model"] = nullable_text(device.model);
  out["serial_number"] = nullable_text(device.serial_number);
  out["mac_address"] = nullable_text(device.mac_address);
  out["firmware"] = nullable_text(device.firmware);
  out["ip_address"] = device.ip_address;
  out["http_port"] = device.http_port;
  out["https_port"] = device.https_port;
  out["protocol"] = device.protocol;
  out["username"] = device.username;
  // Only whether a password is set goes to the page; the sealed password has no key in this
  // object.
  out["password_set"] = device.password_set;
  out["location_name"] = nullable_text(device.location_name);
  out["direction"] = device.direction;
  out["is_active"] = device.is_active;
  out["last_seen_at"] = nullable_text(device.last_seen_at);
  out["connection_status"] = device.connection_status;
  return out;
}

nlohmann::ordered_json devices_json(const std::vector<db::Device>& devices) {
  // Created as an array explicitly, because a default value would be JSON null and an empty list
  // must go out as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::Device& device : devices) out.push_back(device_json(device));
  return out;
}

Result<std::vector<db::Device>> list_devices(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  return select_devices(*conn, "ORDER BY name COLLATE NOCASE");
}

Result<db::Device> save_device(AppState& state, std::string_view session_token, const DeviceInput& input) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(state, session_token, {.touch = true}));
  // Held until the function returns, so the old address and password, the write, the audit row and
  // the final reload all see the same state. Helpers called from here on must work on `db` and not
  // lock again.
  auto conn = state.db_conn.lock();
  db::Connection& db = *conn;

  const std::string name = trimmed(input.name);
  if (name.empty()) return new_app_error("Enter a device name.");
  const std::string protocol = normalized_protocol(input.protocol);
  if (!valid_ports(input.http_port, input.https_port)) return new_app_error("Enter a valid HTTP and HTTPS port.");
  // A line break in the user name would reach the Authorization header.
  PV_RETURN_IF_ERROR(hikvision::check_device_username(input.username));
  const std::string direction = normalized_direction(input.direction);
  const std::string now = util::now_rfc3339();
  const std::string device_type = normalized_device_type(input.device_type);
  // An absent and an empty password count the same: neither is a new one.
  const bool new_password = input.password && !input.password->empty();

  std::optional<std::string> sealed_password;
  std::string previous_address;
  std::string device_uuid;
  if (input.id) {
    // An id without a row fails here with the no-rows error, before anything is written.
    PV_ASSIGN_OR_RETURN(previous_address,
                        db::query_text(db, "SELECT ip_address FROM devices WHERE id = ?1", *input.id));
    // The UPDATE below always writes encrypted_password, so the stored value has to be carried
    // along. Without this read, an edit with no password typed would clear it.
    PV_ASSIGN_OR_RETURN(sealed_password,
                        db::query_optional_text(db, "SELECT encrypted_password FROM devices WHERE id = ?1", *input.id));
    if (new_password) {
      PV_ASSIGN_OR_RETURN(sealed_password, secure_storage::encrypt_secret(state.data_key, *input.password));
    }
  } else {
    // A new terminal has no stored password to fall back on, so one is required here.
    if (!new_password) return new_app_error("Enter the device password.");
    PV_ASSIGN_OR_RETURN(sealed_password, secure_storage::encrypt_secret(state.data_key, *input.password));
    // Generated once, when the terminal is added. The UPDATE never touches it, so what is filed
    // under the uuid, such as the TLS pin, survives edits.
    PV_ASSIGN_OR_RETURN(device_uuid, util::new_uuid_v4());
  }

  const std::string ip_address = trimmed(input.ip_address);
  const std::string username = trimmed(input.username);
  std::optional<std::string> location = trimmed(input.location_name);
  // A blank location is stored as NULL and not as an empty string.
  if (location->empty()) location.reset();

  int64_t device_id = 0;
  std::string_view action;
  if (input.id) {
    device_id = *input.id;
    PV_RETURN_IF_ERROR(db.execute(
        "UPDATE devices SET name = ?2, device_type = ?3, ip_address = ?4, http_port = ?5, https_port = ?6, "
        "protocol = ?7, username = ?8, encrypted_password = ?9, location_name = ?10, direction = ?11, "
        "updated_at = ?12 WHERE id = ?1",
        device_id, name, device_type, ip_address, input.http_port, input.https_port, protocol, username,
        sealed_password, location, direction, now));
    // Compares the trimmed address with the stored text. Changing name and address together gives
    // a single kDeviceIpChanged entry; changing only a port or the name gives kDeviceUpdated.
    action = ip_address == previous_address ? audit_action::kDeviceUpdated : audit_action::kDeviceIpChanged;
  } else {
    PV_RETURN_IF_ERROR(db.execute(
        "INSERT INTO devices(device_uuid, name, device_type, manufacturer, ip_address, http_port, https_port, "
        "protocol, username, encrypted_password, location_name, direction, is_active, connection_status, "
        "created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'Hikvision', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, 'unknown', ?12, ?12)",
        device_uuid, name, device_type, ip_address, input.http_port, input.https_port, protocol, username,
        sealed_password, location, direction, now));
    // Has to be read before the audit write, because a later insert on the same connection would
    // replace the value.
    device_id = db.last_insert_rowid();
    action = audit_action::kDeviceAdded;
  }
  PV_RETURN_IF_ERROR(write_audit(db, session.user_id, action, "device", std::to_string(device_id), std::nullopt));
  if (!input.id) logging::info(logging::kTargetCommands, "device saved", {{"device_id", device_id}});
  // Read back from the table so that the answer also holds columns the input does not carry, such
  // as device_uuid and connection_status.
  return load_device(db, device_id);
}

Result<std::string> delete_device(AppState& state, std::string_view session_token, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(state, session_token, {.touch = true}));
  {
    auto conn = state.db_conn.lock();
    db::Connection& db = *conn;
    // Checked first so that an unknown id gets a readable message and no audit entry.
    PV_ASSIGN_OR_RETURN(int64_t count, db.query_int64("SELECT COUNT(*) FROM devices WHERE id = ?1", device_id));
    if (count == 0) return new_app_error("That device could not be found.");
    // Any error before commit() returns with the transaction uncommitted. `tx` is declared after
    // `conn`, so it is destroyed first, while the lock is still held.
    PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(db));
    PV_RETURN_IF_ERROR(remove_device_rows(db, device_id, session.user_id));
    PV_RETURN_IF_ERROR(tx.commit());
  }
  logging::info(logging::kTargetCommands, "device removed", {{"device_id", device_id}});
  return std::string("Device removed.");
}

}  // namespace palvex::commands
