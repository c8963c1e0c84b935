/*
 * Two single-statement UPDATEs keyed by device id, each stamping its row from one clock reading;
 * neither opens a transaction, so inside a caller's transaction they commit or roll back with it.
 */
#include "sync/device_status.h"

#include "util/time.h"

namespace palvex::sync {

Status mark_device_online(db::Connection& conn, int64_t device_id) {
  const std::string now = util::now_rfc3339();
  return conn.execute(
      "UPDATE devices SET connection_status = 'online', last_seen_at = ?1, updated_at = ?1 WHERE id = ?2", now,
      device_id);
}

Status mark_device_offline(db::Connection& conn, int64_t device_id) {
  const std::string now = util::now_rfc3339();
  return conn.execute("UPDATE devices SET connection_status = 'offline', updated_at = ?1 WHERE id = ?2", now,
                      device_id);
}

}  // namespace palvex::sync
