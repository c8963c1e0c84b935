/*
 * Builds the status from the database, counts waiting work, and passes the status on to the shared
 * slot and the page. sync_status_snapshot fills in the stored times, last error and terminal
 * state, with placeholders for what the steps of a cycle find out. Storing and emitting are
 * separate calls: store_sync_status replaces the slot's content, and emit_sync_status sends the
 * status it is given without reading the slot.
 */
#include "sync/sync_status.h"

#include <algorithm>

#include "app_state.h"
#include "db/store.h"

namespace palvex::sync {

namespace {

// A sync-state value as stored; a missing row or a failed read gives none.
std::optional<std::string> sync_state_or_none(db::Connection& conn, std::string_view key) {
  auto value = db::read_sync_state(conn, key);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

// Counts active terminals only: 2 of 3 online gives "warning", 0 of 3 "offline". A failed query
// reads as "not_configured".
std::string terminal_text(db::Connection& conn) {
  const auto total = db::query_scalar_integer(conn, "SELECT COUNT(*) FROM devices WHERE is_active = 1");
  // Without the zero check, 0 online of 0 would pass as "online" below.
  if (!total.ok() || *total == 0) return "not_configured";
  const auto online = db::query_scalar_integer(
      conn, "SELECT COUNT(*) FROM devices WHERE is_active = 1 AND connection_status = 'online'");
  if (!online.ok()) return "not_configured";
  if (*online == *total) return "online";
  return *online > 0 ? "warning" : "offline";
}

// Null keeps the key in the JSON when there is no value.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<int64_t> count_pending(db::Connection& conn) {
  // "< 'synced' OR > 'synced'" is "!= 'synced'" for the NOT NULL column, in
  // a form idx_attendance_cloud can serve: the count then costs the unsynced
  // rows, not the whole visit history.
  PV_ASSIGN_OR_RETURN(const int64_t visits, db::query_scalar_integer(
      conn, "SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status < 'synced' OR cloud_sync_status > 'synced'"));
  // "+queue_type" keeps the planner on idx_sync_queue_due (open items only)
  // instead of walking every item of the type, 'done' ones included.
  PV_ASSIGN_OR_RETURN(const int64_t uploads, db::query_scalar_integer(
      conn, "SELECT COUNT(*) FROM sync_queue WHERE +queue_type = 'cloud_attendance' AND status IN ('pending', 'error')"));
  PV_ASSIGN_OR_RETURN(const int64_t pushes, db::query_scalar_integer(
      conn, "SELECT COUNT(*) FROM sync_queue WHERE +queue_type = 'hikvision_member' AND status IN ('pending', 'error')"));
  // With 2 pushes, 5 unsynced visits and 3 open upload items the result is 2 + 5 = 7; adding all
  // three would count uploads twice.
  return pushes + std::max(visits, uploads);
}

SyncStatus sync_status_snapshot(AppState& state) {
  SyncStatus status;
  // Held until the return, so all values come from one hold of the lock; a caller that already
  // holds it must let go first.
  auto conn = state.db_conn.lock();
  status.pending_count = count_pending(*conn).value_or(0);
  status.state = "idle";
  status.internet = "unknown";
  status.palvex_api = "not_configured";
  status.attendance_cloud = "not_configured";
  status.cloud_sync = "not_configured";
  status.offline_mode = false;
  status.hikvision = terminal_text(*conn);
  status.last_member_sync_at = sync_state_or_none(*conn, "last_successful_member_sync_at");
  status.last_cloud_sync_at = sync_state_or_none(*conn, "last_cloud_sync_at");
  status.last_error = sync_state_or_none(*conn, "last_sync_error");
  return status;
}

void store_sync_status(AppState& state, const SyncStatus& status) {
  // Copied before the slot is locked, so the lock covers only a move.
  SyncStatus copy = clone_sync_status(status);
  *state.status_slot.lock() = std::move(copy);
}

Status emit_sync_status(const PageEvents& app, SyncStatus status) {
  std::string payload;
  try {
    // Compact output; bytes that are not valid UTF-8, which an error text could carry, are
    // replaced instead of making dump throw.
    payload = sync_status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return new_app_error("The sync status could not be sent to the page.", e.what());
  }
  return app.emit("sync-status", payload);
}

nlohmann::ordered_json sync_status_json(const SyncStatus& status) {
  // ordered_json keeps the keys in the order they are added here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = status.state;
  out["internet"] = status.internet;
  out["palvex_api"] = status.palvex_api;
  out["attendance_cloud"] = status.attendance_cloud;
  out["hikvision"] = status.hikvision;
  out["cloud_sync"] = status.cloud_sync;
  out["pending_count"] = status.pending_count;
  out["last_member_sync_at"] = optional_text(status.last_member_sync_at);
  out["last_cloud_sync_at"] = optional_text(status.last_cloud_sync_at);
  out["last_error"] = optional_text(status.last_error);
  out["offline_mode"] = status.offline_mode;
  return out;
}

SyncStatus clone_sync_status(const SyncStatus& status) { return status; }

}  // namespace palvex::sync
