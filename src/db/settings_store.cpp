// Settings and sync-state key-value stores.
#include "db/store.h"
#include "util/decimal.h"
#include "util/time.h"

namespace palvex::db {

Result<std::string> read_setting(Connection& conn, std::string_view key) {
  // A failed prepare, bind or step is passed up as an error, but an absent row is a success
  // holding "". A caller that must tell "not set" from "set to empty" cannot learn it here.
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT value FROM settings WHERE key = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(key));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::string();
  PV_ASSIGN_OR_RETURN(std::optional<std::string> value, stmt.get_optional_text(0));
  return value.value_or(std::string());
}

int64_t read_int_setting(Connection& conn, std::string_view key, int64_t fallback) {
  Result<std::string> text = read_setting(conn, key);
  // A failed read is folded into `fallback`. A missing row arrives as an empty text, which is no
  // number, so it ends in `fallback` on the next line.
  if (!text.ok()) return fallback;
  return util::parse_signed_decimal(*text).value_or(fallback);
}

bool read_bool_setting(Connection& conn, std::string_view key) {
  Result<std::string> text = read_setting(conn, key);
  // The comparison is exact: "TRUE", "yes" and " 1" read as false, and so does a missing row,
  // which arrives as "".
  return text.ok() && (*text == "true" || *text == "1");
}

Status write_setting(Connection& conn, std::string_view key, std::string_view value) {
  // ON CONFLICT(key) needs a unique index on key. `excluded` is the row the INSERT tried to add,
  // so an existing row takes the new value and stamp in place.
  return conn.execute(
      "INSERT INTO settings(key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, util::now_rfc3339());
}

Result<std::optional<std::string>> read_sync_state(Connection& conn, std::string_view key) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT value FROM sync_state WHERE key = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(key));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  // Here absence stays distinct from empty text: no row gives an empty optional, while a stored ""
  // gives an optional holding "".
  if (!has_row) return std::optional<std::string>();
  PV_ASSIGN_OR_RETURN(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

Status write_sync_state(Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute(
      "INSERT INTO sync_state(key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, util::now_rfc3339());
}

namespace {

// A row of the SELECT only while the terminal's row exists; the WHERE also
// keeps the upsert's ON CONFLICT from being read as part of the SELECT.
constexpr std::string_view kWriteWhileDeviceExists =
    "INSERT INTO sync_state(key, value, updated_at) SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM devices WHERE ";
// The column to look the terminal up by goes between the two halves, because SQL cannot bind a
// column name as a parameter.
constexpr std::string_view kUpsertTail =
    " = ?4) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

}  // namespace

Status write_device_sync_state(Connection& conn, int64_t device_id, std::string_view key, std::string_view value) {
  // The existence check and the write are one statement, so the row cannot vanish between them. If
  // no row has the id, the SELECT yields nothing, and a value already stored under the key stays
  // as it was.
  return conn.execute(std::string(kWriteWhileDeviceExists) + "id" + std::string(kUpsertTail), key, value,
                      util::now_rfc3339(), device_id);
}

Status write_device_sync_state_by_uuid(Connection& conn, std::string_view device_uuid, std::string_view key,
                                       std::string_view value) {
  return conn.execute(std::string(kWriteWhileDeviceExists) + "device_uuid" + std::string(kUpsertTail), key, value,
                      util::now_rfc3339(), device_uuid);
}

}  // namespace palvex::db
