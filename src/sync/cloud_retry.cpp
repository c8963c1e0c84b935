#include "sync/cloud_retry.h"

#include <algorithm>

#include "db/store.h"
#include "util/random.h"
#include "util/time.h"

namespace palvex::sync {

namespace {
constexpr int64_t kFirstDelaySecs = 60;
constexpr int64_t kLongestDelaySecs = 3600;
}  // namespace

int64_t cloud_retry_delay_secs(int64_t attempts) {
  int64_t delay = kFirstDelaySecs;
  // Doubles once for each refusal after the first: 3 gives 240, 6 gives 1920, 7 reaches 3840 and
  // is cut to 3600. The bound on delay also ends the loop there, so a huge count cannot overflow
  // it.
  for (int64_t i = 1; i < attempts && delay < kLongestDelaySecs; ++i) delay *= 2;
  return std::min(delay, kLongestDelaySecs);
}

Status note_cloud_rejection(db::Connection& conn, std::string_view queue_type, std::string_view entity_type,
                            std::string_view entity_id, std::string_view message) {
  const util::OffsetDateTime now = util::local_now();
  const std::string now_text = util::rfc3339_text(now);
  PV_ASSIGN_OR_RETURN(db::Statement find, conn.prepare(
      "SELECT id, attempts FROM sync_queue WHERE queue_type = ?1 AND entity_id = ?2 "
      "AND status IN ('pending', 'error') ORDER BY id LIMIT 1"));
  PV_RETURN_IF_ERROR(find.bind_all(queue_type, entity_id));
  PV_ASSIGN_OR_RETURN(const bool found, find.step());
  const int64_t attempts = (found ? find.column_int64(1) : 0) + 1;
  // Uses the count that includes this refusal, so a first one waits 60 seconds.
  const std::string retry_at = util::rfc3339_text(util::to_local(now.unix_seconds + cloud_retry_delay_secs(attempts)));
  if (found) {
    const int64_t id = find.column_int64(0);
    return conn.execute(
        "UPDATE sync_queue SET status = 'error', attempts = ?1, last_error = ?2, next_retry_at = ?3, "
        "updated_at = ?4 WHERE id = ?5",
        attempts, message, retry_at, now_text, id);
  }
  PV_ASSIGN_OR_RETURN(const std::string uuid, util::new_uuid_v4());
  return conn.execute(
      "INSERT INTO sync_queue (uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, "
      "last_error, next_retry_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, 'error', ?5, ?6, ?7, ?8, ?8)",
      uuid, queue_type, entity_type, entity_id, attempts, message, retry_at, now_text);
}

Status release_cloud_holds(db::Connection& conn) {
  return conn.execute(
      "UPDATE sync_queue SET next_retry_at = NULL, updated_at = ?1 WHERE status = 'error' "
      "AND next_retry_at IS NOT NULL AND queue_type IN (?2, ?3, ?4)",
      util::now_rfc3339(), db::kQueueCloudAttendance, kQueueCloudDeviceEvent, kQueueCloudMember);
}

Status close_cloud_retry(db::Connection& conn, std::string_view queue_type, std::string_view entity_id,
                         std::string_view now) {
  // Matches 'pending' too, as a visit accepted at its first upload has had no refusal.
  return conn.execute(
      "UPDATE sync_queue SET status = 'done', last_error = NULL, updated_at = ?1 "
      "WHERE queue_type = ?2 AND entity_id = ?3 AND status IN ('pending', 'error')",
      now, queue_type, entity_id);
}

}  // namespace palvex::sync
