/*
 * Checks what a unit reports about itself against its saved row and stores it, with the read, the
 * comparison and the writes in one transaction under the database lock.
 */
#include "hikvision/terminal_identity.h"

#include <string>

#include "hikvision/event_reference.h"
#include "util/time.h"

namespace palvex::hikvision {

Status confirm_terminal_identity(AppState& state, int64_t device_id,
                                 const DeviceIdentity& identity) {
  const std::string now = util::now_rfc3339();
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
  // The row as it is now: another thread may have learned the unit meanwhile.
  PV_ASSIGN_OR_RETURN(TerminalIdentity row, load_terminal_identity(*conn, device_id));
  // A conflict needs a serial number on both sides, so a row or a unit without one passes; this
  // return comes before the UPDATE.
  if (!row.serial_number.empty() && !identity.serial_number.empty() && row.serial_number != identity.serial_number) {
    return app_error_with_detail("The device at this address does not match the saved serial number.",
                                 "saved " + row.serial_number + ", found " + identity.serial_number);
  }
  // An empty serial number or MAC address keeps the stored one, while model and firmware are
  // overwritten even by empty text.
  PV_RETURN_IF_ERROR(conn->execute(
      "UPDATE devices SET model = ?1, "
      "serial_number = CASE WHEN ?2 = '' THEN serial_number ELSE ?2 END, "
      "mac_address = CASE WHEN ?3 = '' THEN mac_address ELSE ?3 END, "
      "firmware = ?4, connection_status = 'online', last_seen_at = ?5, updated_at = ?5 WHERE id = ?6",
      identity.model, identity.serial_number, identity.mac_address, identity.firmware, now, device_id));
  // `row` was read before the UPDATE, so it still tells whether the serial number is new.
  if (row.serial_number.empty() && !identity.serial_number.empty())
    PV_RETURN_IF_ERROR(adopt_terminal_serial(*conn, row, identity.serial_number));
  return tx.commit();
}

}  // namespace palvex::hikvision
