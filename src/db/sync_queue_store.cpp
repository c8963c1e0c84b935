// The work-queue upsert and its row reader.
#include "db/store.h"
#include "util/random.h"
#include "util/time.h"

namespace palvex::db {

Result<SyncQueueItem> sync_queue_item_from_row(const Statement& row) {
  SyncQueueItem item;
  // Columns are read by position, so these indexes and kSyncQueueColumns must change together. The
  // first read that fails returns its error and the partly filled item is dropped.
  PV_ASSIGN_OR_RETURN(item.id, row.get_int64(0));
  PV_ASSIGN_OR_RETURN(item.uuid, row.get_text(1));
  PV_ASSIGN_OR_RETURN(item.queue_type, row.get_text(2));
  PV_ASSIGN_OR_RETURN(item.entity_type, row.get_text(3));
  PV_ASSIGN_OR_RETURN(item.entity_id, row.get_text(4));
  PV_ASSIGN_OR_RETURN(item.payload_json, row.get_optional_text(5));
  PV_ASSIGN_OR_RETURN(item.status, row.get_text(6));
  PV_ASSIGN_OR_RETURN(item.attempts, row.get_int64(7));
  PV_ASSIGN_OR_RETURN(item.last_error, row.get_optional_text(8));
  PV_ASSIGN_OR_RETURN(item.next_retry_at, row.get_optional_text(9));
  PV_ASSIGN_OR_RETURN(item.created_at, row.get_text(10));
  PV_ASSIGN_OR_RETURN(item.updated_at, row.get_text(11));
  return item;
}

Status enqueue_sync_item(Connection& conn, std::string_view queue_type, std::string_view entity_type,
                         std::string_view entity_id, std::string_view payload_json) {
  // One stamp serves the whole call, so a new item starts with equal created_at and updated_at.
  const std::string now = util::now_rfc3339();
  std::optional<int64_t> open_id;
  {
    // The inner block ends the SELECT's life before the write below touches the same table. An
    // 'error' item counts as open too, so new work revives it and adds no second row.
    PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT id FROM sync_queue WHERE queue_type = ?1 AND entity_id = ?2 "
                                                     "AND status IN ('pending', 'error') LIMIT 1"));
    PV_RETURN_IF_ERROR(stmt.bind_all(queue_type, entity_id));
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (has_row) {
      PV_ASSIGN_OR_RETURN(int64_t id, stmt.get_int64(0));
      open_id = id;
    }
  }
  if (open_id) {
    // Clearing the retry time and attempts frees the new payload from the old one's failures: an
    // 'error' item with 4 attempts becomes 'pending' with 0.
    return conn.execute(
        "UPDATE sync_queue SET payload_json = ?1, status = 'pending', attempts = 0, last_error = NULL, "
        "next_retry_at = NULL, updated_at = ?2 WHERE id = ?3",
        payload_json, now, *open_id);
  }
  // Drawn only when a row is to be inserted; a failure returns before anything is written.
  PV_ASSIGN_OR_RETURN(std::string uuid, util::new_uuid_v4());
  return conn.execute(
      "INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 0, ?6, ?6)",
      uuid, queue_type, entity_type, entity_id, payload_json, now);
}

}  // namespace palvex::db
