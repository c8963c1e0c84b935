#include "commands/sync_commands.h"

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "db/store.h"
#include "logging/logging.h"
#include "sync/cloud_retry.h"
#include "sync/sync_cycle.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

// The open items, newest first. Terminal pushes name their member and
// terminal through the integer ids of their payload; a payload that is not
// JSON joins nothing rather than failing the list. CASE fixes the order of
// evaluation, because json_type and json_extract fail on text that is not
// JSON.
constexpr const char* kOpenQueueItemsSql =
    "SELECT q.id, q.queue_type, q.entity_type, q.entity_id, q.status, q.attempts, q.last_error, q.next_retry_at, "
    "q.created_at, m.name, d.name FROM sync_queue q "
    "LEFT JOIN members m ON q.queue_type = 'hikvision_member' AND m.palvex_user_id = "
    "(CASE WHEN json_valid(q.payload_json) THEN CASE WHEN json_type(q.payload_json, '$.palvex_user_id') = 'integer' "
    "THEN json_extract(q.payload_json, '$.palvex_user_id') END END) "
    "LEFT JOIN devices d ON q.queue_type = 'hikvision_member' AND d.id = "
    "(CASE WHEN json_valid(q.payload_json) THEN CASE WHEN json_type(q.payload_json, '$.device_id') = 'integer' "
    "THEN json_extract(q.payload_json, '$.device_id') END END) "
    "WHERE q.status != 'done' ORDER BY q.id DESC LIMIT ?1";

// The lock is a temporary that lives to the end of the full expression, so the copy is finished
// before the slot is released. Callers get a snapshot that a later cycle cannot change.
sync::SyncStatus copy_of_status(AppState& state) { return sync::SyncStatus(*state.status_slot.lock()); }

// A name made only of blanks counts as missing, so the fallbacks of queue_item_summary apply to it
// as they do to NULL.
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Both names come from LEFT JOINs and may be absent. A push with entity id "3:41" and no names
// reads "Member #41 → Door"; with the names "Ana" and "Gate" it reads "Ana → Gate".
std::string queue_item_summary(std::string_view queue_type, std::string_view entity_id,
                               const std::optional<std::string>& member_name,
                               const std::optional<std::string>& terminal_name) {
  if (queue_type == "hikvision_member") {
    std::string member;
    if (auto name = non_blank_trimmed(member_name)) {
      member = *name;
    } else if (size_t colon = entity_id.find(':'); colon != std::string_view::npos) {
      // The entity id of a push is "<device id>:<palvex_user_id>".
      member = "Member #" + std::string(entity_id.substr(colon + 1));
    } else {
      // Without a colon the whole id is shown and no '#' is added: "41" gives "Member 41".
      member = "Member " + std::string(entity_id);
    }
    return member + " \u2192 " + non_blank_trimmed(terminal_name).value_or("Door");
  }
  if (queue_type == "cloud_attendance") return "Attendance upload (" + std::string(entity_id) + ")";
  // A queue type with no wording of its own still gets a line, made from its raw type and id.
  return std::string(queue_type) + " (" + std::string(entity_id) + ")";
}

Result<sync::SyncStatus> get_sync_status(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  return copy_of_status(state);
}

Result<sync::SyncStatus> sync_now(const sync::PageEvents& app, const SharedState& state,
                                  std::string_view session_token) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  {
    auto conn = state->db_conn.lock();
    // A failed request for a full download is dropped: the cycle still runs.
    if (db::write_sync_state(*conn, "force_full_member_sync", "1").ok())
      logging::info(logging::kTargetSync, "full Palvex member sync requested");
    // Staff ask for everything to go now: uploads the cloud refused or left
    // unanswered are sent too, not kept back until their pause ends (the
    // automatic passes keep the pause). A failure here is dropped like the
    // request above: the held rows wait for their pause, the cycle still runs.
    (void)sync::release_cloud_holds(*conn);
  }
  // Runs on the command thread; the database lock is not held across it.
  sync::run_sync_cycle(app, state);
  {
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(
        write_audit(*conn, session.user_id, audit_action::kManualMemberSync, "sync", std::nullopt, std::nullopt));
  }
  return copy_of_status(*state);
}

Result<sync::SyncStatus> retry_now(const sync::PageEvents& app, const SharedState& state,
                                   std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  {
    auto conn = state->db_conn.lock();
    // Clearing next_retry_at drops the wait for a later retry. The attempts count is left alone,
    // so it carries on from its old value.
    PV_RETURN_IF_ERROR(conn->execute(
        "UPDATE sync_queue SET status = 'pending', next_retry_at = NULL, updated_at = ?1 WHERE status = 'error'",
        util::now_rfc3339()));
    // Visits keep an upload status of their own beside the queue's, so both tables have to be put
    // back to pending.
    PV_RETURN_IF_ERROR(
        conn->execute("UPDATE attendance_events SET cloud_sync_status = 'pending' WHERE cloud_sync_status = 'error'"));
  }
  sync::run_sync_cycle(app, state);
  return copy_of_status(*state);
}

Result<std::vector<SyncQueueRow>> list_sync_queue(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  // The lock is held until the function returns, because each step reads from this connection. The
  // statement is declared after it and so is destroyed first.
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Statement stmt, conn->prepare(kOpenQueueItemsSql));
  PV_RETURN_IF_ERROR(stmt.bind(1, kSyncQueueListLimit));
  std::vector<SyncQueueRow> rows;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    SyncQueueRow row;
    // Column numbers follow the SELECT order of kOpenQueueItemsSql. Columns 9 and 10, the joined
    // names, feed only the summary.
    row.id = stmt.column_int64(0);
    row.queue_type = stmt.column_text(1);
    row.entity_type = stmt.column_text(2);
    row.entity_id = stmt.column_text(3);
    row.status = stmt.column_text(4);
    row.attempts = stmt.column_int64(5);
    row.last_error = stmt.column_optional_text(6);
    row.next_retry_at = stmt.column_optional_text(7);
    row.created_at = stmt.column_text(8);
    row.summary = queue_item_summary(row.queue_type, row.entity_id, stmt.column_optional_text(9),
                                     stmt.column_optional_text(10));
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json sync_queue_json(const std::vector<SyncQueueRow>& rows) {
  // Starting from an explicit array makes an empty queue answer [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SyncQueueRow& row : rows) {
    nlohmann::ordered_json item;
    item["id"] = row.id;
    item["queue_type"] = row.queue_type;
    item["entity_type"] = row.entity_type;
    item["entity_id"] = row.entity_id;
    item["summary"] = row.summary;
    item["status"] = row.status;
    item["attempts"] = row.attempts;
    item["last_error"] = nullable_text(row.last_error);
    item["next_retry_at"] = nullable_text(row.next_retry_at);
    item["created_at"] = row.created_at;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace palvex::commands
