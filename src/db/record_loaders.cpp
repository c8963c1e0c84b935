// Row loaders: one row of devices, members or app_users as a record.
#include "db/store.h"

namespace palvex::db {

namespace {

// Reads by position, so the indexes 0 to 9 must follow the column list in load_device_record;
// change both together. The optional reads are for the columns that the schema allows to be NULL.
Result<DeviceRecord> device_record_from_row(const Statement& row) {
  DeviceRecord record;
  PV_ASSIGN_OR_RETURN(record.id, row.get_int64(0));
  PV_ASSIGN_OR_RETURN(record.protocol, row.get_text(1));
  PV_ASSIGN_OR_RETURN(record.ip_address, row.get_text(2));
  PV_ASSIGN_OR_RETURN(record.http_port, row.get_int64(3));
  PV_ASSIGN_OR_RETURN(record.https_port, row.get_int64(4));
  PV_ASSIGN_OR_RETURN(record.username, row.get_text(5));
  PV_ASSIGN_OR_RETURN(record.encrypted_password, row.get_optional_text(6));
  PV_ASSIGN_OR_RETURN(record.direction, row.get_text(7));
  PV_ASSIGN_OR_RETURN(record.serial_number, row.get_optional_text(8));
  PV_ASSIGN_OR_RETURN(record.device_uuid, row.get_text(9));
  return record;
}

// Positions 0 to 7 follow the SELECT in load_member_record. access_allowed and deleted are stored
// as 0/1 integers and read as flags; both are NOT NULL in the schema, unlike the columns read as
// optional text.
Result<MemberRecord> member_record_from_row(const Statement& row) {
  MemberRecord record;
  PV_ASSIGN_OR_RETURN(record.palvex_user_id, row.get_int64(0));
  PV_ASSIGN_OR_RETURN(record.name, row.get_optional_text(1));
  PV_ASSIGN_OR_RETURN(record.access_allowed, row.get_flag(2));
  PV_ASSIGN_OR_RETURN(record.valid_from, row.get_optional_text(3));
  PV_ASSIGN_OR_RETURN(record.valid_until, row.get_optional_text(4));
  PV_ASSIGN_OR_RETURN(record.deleted, row.get_flag(5));
  PV_ASSIGN_OR_RETURN(record.account_status, row.get_optional_text(6));
  PV_ASSIGN_OR_RETURN(record.membership_status, row.get_optional_text(7));
  return record;
}

// Runs a one-row lookup; no row gives none.
template <class T>
Result<std::optional<T>> load_optional(Connection& conn, std::string_view sql, int64_t key,
                                       Result<T> (*from_row)(const Statement&)) {
  // The statement is prepared, bound and stepped in this order, and from_row reads whatever row it
  // then stands on. Only the first row is looked at, which suffices because both callers search by
  // a unique column.
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  PV_RETURN_IF_ERROR(stmt.bind_all(key));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  // An unknown key is a success with an empty optional, which callers can tell from a failed
  // query. from_row must not run in this case, as there is no current row.
  if (!has_row) return std::optional<T>();
  PV_ASSIGN_OR_RETURN(T record, from_row(stmt));
  return std::optional<T>(std::move(record));
}

}  // namespace

// The template argument is written out and must match the record type that the row function
// returns.
Result<std::optional<DeviceRecord>> load_device_record(Connection& conn, int64_t device_id) {
  return load_optional<DeviceRecord>(conn,
                                     "SELECT id, protocol, ip_address, http_port, https_port, username, "
                                     "encrypted_password, direction, serial_number, device_uuid FROM devices WHERE id = ?1",
                                     device_id, device_record_from_row);
}

// The query does not filter on the deleted column, so a member marked as deleted is loaded as well
// and the caller has to look at record.deleted.
Result<std::optional<MemberRecord>> load_member_record(Connection& conn, int64_t palvex_user_id) {
  return load_optional<MemberRecord>(conn,
                                     "SELECT palvex_user_id, name, access_allowed, valid_from, valid_until, deleted, "
                                     "account_status, membership_status FROM members WHERE palvex_user_id = ?1",
                                     palvex_user_id, member_record_from_row);
}

// Expects twenty columns in exactly this order from the caller's SELECT. The order differs from
// that of device_record_from_row: device_uuid is column 1 here and column 9 there, so a statement
// written for one does not fit the other.
Result<Device> device_from_row(const Statement& row) {
  Device device;
  PV_ASSIGN_OR_RETURN(device.id, row.get_int64(0));
  PV_ASSIGN_OR_RETURN(device.device_uuid, row.get_text(1));
  PV_ASSIGN_OR_RETURN(device.name, row.get_text(2));
  PV_ASSIGN_OR_RETURN(device.device_type, row.get_text(3));
  PV_ASSIGN_OR_RETURN(device.manufacturer, row.get_text(4));
  PV_ASSIGN_OR_RETURN(device.model, row.get_optional_text(5));
  PV_ASSIGN_OR_RETURN(device.serial_number, row.get_optional_text(6));
  PV_ASSIGN_OR_RETURN(device.mac_address, row.get_optional_text(7));
  PV_ASSIGN_OR_RETURN(device.firmware, row.get_optional_text(8));
  PV_ASSIGN_OR_RETURN(device.ip_address, row.get_text(9));
  PV_ASSIGN_OR_RETURN(device.http_port, row.get_int64(10));
  PV_ASSIGN_OR_RETURN(device.https_port, row.get_int64(11));
  PV_ASSIGN_OR_RETURN(device.protocol, row.get_text(12));
  PV_ASSIGN_OR_RETURN(device.username, row.get_text(13));
  // The stored password text stays in this local; the Device only learns whether there is one.
  // NULL and an empty string both count as not set.
  PV_ASSIGN_OR_RETURN(std::optional<std::string> sealed, row.get_optional_text(14));
  device.password_set = sealed && !sealed->empty();
  PV_ASSIGN_OR_RETURN(device.location_name, row.get_optional_text(15));
  PV_ASSIGN_OR_RETURN(device.direction, row.get_text(16));
  PV_ASSIGN_OR_RETURN(device.is_active, row.get_flag(17));
  PV_ASSIGN_OR_RETURN(device.last_seen_at, row.get_optional_text(18));
  PV_ASSIGN_OR_RETURN(device.connection_status, row.get_text(19));
  return device;
}

namespace store_detail {
// Expects id, username, password_hash, role, status and must_change_password as columns 0 to 5.
// The first column that fails to read ends the function with its error, and the half-filled user
// is dropped.
Result<AppUserRow> app_user_from_row(const Statement& row) {
  AppUserRow user;
  PV_ASSIGN_OR_RETURN(user.id, row.get_int64(0));
  PV_ASSIGN_OR_RETURN(user.username, row.get_text(1));
  PV_ASSIGN_OR_RETURN(user.password_hash, row.get_text(2));
  PV_ASSIGN_OR_RETURN(user.role, row.get_text(3));
  PV_ASSIGN_OR_RETURN(user.status, row.get_text(4));
  PV_ASSIGN_OR_RETURN(user.must_change_password, row.get_flag(5));
  return user;
}
}  // namespace store_detail

}  // namespace palvex::db
