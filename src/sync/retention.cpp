#include "sync/retention.h"

#include <string>

#include "db/store.h"
#include "logging/logging.h"
#include "util/time.h"

namespace palvex::sync {

Result<PurgeCounts> purge_old_attendance(db::Connection& conn) {
  const int64_t days = db::read_int_setting(conn, "attendance_retention_days", 0);
  const std::optional<std::string> cutoff = util::retention_cutoff_date(days);
  if (!cutoff) return PurgeCounts{};

  // `time < 'YYYY-MM-DD'` holds exactly for times dated before the cutoff day
  // (a time text starts with its date), and unlike a substr() of the column
  // it can be answered from the index on the time. The unary + keeps the
  // planner off the status index, which matches nearly every row once the
  // cloud is current, so a purge with little to do stays quick.
  // Only rows the cloud holds go; their upload items are closed first, so no
  // item is left waiting for a row that no longer exists.
  PV_RETURN_IF_ERROR(conn.execute(
      "UPDATE sync_queue SET status = 'done', updated_at = ?2 "
      "WHERE queue_type = 'cloud_attendance' AND status IN ('pending', 'error') AND entity_id IN "
      "(SELECT event_uuid FROM attendance_events WHERE device_event_time < ?1 AND +cloud_sync_status = 'synced')",
      *cutoff, util::now_rfc3339()));
  PurgeCounts counts;
  PV_RETURN_IF_ERROR(conn.execute(
      "DELETE FROM attendance_events WHERE device_event_time < ?1 AND +cloud_sync_status = 'synced'", *cutoff));
  counts.attendance = conn.changes();
  PV_RETURN_IF_ERROR(
      conn.execute("DELETE FROM device_events WHERE event_time < ?1 AND +cloud_sync_status = 'synced'", *cutoff));
  counts.devices = conn.changes();

  if (counts.attendance > 0 || counts.devices > 0) {
    logging::info(logging::kTargetDb, "purged attendance older than retention",
                  {{"attendance", counts.attendance}, {"devices", counts.devices}, {"cutoff", *cutoff}});
  }
  return counts;
}

}  // namespace palvex::sync
