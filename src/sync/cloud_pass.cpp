#include "sync/cloud_pass.h"

#include <chrono>

#include "db/store.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "sync/cloud_uploads.h"
#include "sync/service_request.h"
#include "sync/sync_status.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

struct CloudSettings {
  std::string url;
  std::optional<std::string> token;
  std::string installation_uuid;
};

Result<CloudSettings> read_cloud_settings(AppState& state) {
  auto conn = state.db_conn.lock();
  CloudSettings settings;
  PV_ASSIGN_OR_RETURN(const std::string url, db::read_setting(*conn, "cloud_api_url"));
  settings.url = normalize_cloud_url(url);
  PV_ASSIGN_OR_RETURN(settings.token, secure_storage::read_secret(*conn, state.data_key, "cloud_token"));
  PV_ASSIGN_OR_RETURN(settings.installation_uuid, db::read_setting(*conn, "installation_uuid"));
  return settings;
}

// How long one pass keeps sending batches back to back; the device polls and
// the terminal pushes of the next pass wait for it.
constexpr std::chrono::seconds kDrainBudget{5};

// Sends batches of one kind back to back while they come back full and
// answered, so a backlog drains at the speed of the cloud rather than one
// batch per pass. A batch that was not full, a reply that marked nothing (it
// would only be sent again) or the end of the pass's budget ends the run.
template <class Upload>
Status drain(Upload upload, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    PV_ASSIGN_OR_RETURN(const UploadOutcome outcome, upload());
    if (!outcome.full || outcome.answered == 0 || std::chrono::steady_clock::now() >= deadline) return ok_status();
  }
}

}  // namespace

void set_last_sync_error(db::Connection& conn, std::string_view message) {
  (void)db::write_sync_state(conn, "last_sync_error", message);
}

void clear_last_sync_error(db::Connection& conn) { set_last_sync_error(conn, ""); }

// In the two updates below "+queue_type" keeps the planner on
// idx_sync_queue_due, which holds the few open items apart from the many
// 'done' ones.
void note_cloud_failure(db::Connection& conn, std::string_view message) {
  (void)conn.execute(
      "UPDATE sync_queue SET last_error = ?1, attempts = CASE WHEN attempts < 1 THEN 1 ELSE attempts END, "
      "updated_at = ?2 WHERE +queue_type = 'cloud_attendance' AND status = 'pending'",
      message, util::now_rfc3339());
  set_last_sync_error(conn, message);
}

void clear_cloud_queue_errors(db::Connection& conn) {
  (void)conn.execute(
      "UPDATE sync_queue SET last_error = NULL, updated_at = ?1 "
      "WHERE +queue_type = 'cloud_attendance' AND status = 'pending' AND last_error IS NOT NULL",
      util::now_rfc3339());
}

Result<std::string> run_cloud_sync(const SharedState& state) {
  PV_ASSIGN_OR_RETURN(const CloudSettings settings, read_cloud_settings(*state));
  if (settings.url.empty() || !settings.token || settings.token->empty() || settings.installation_uuid.empty()) {
    return std::string("not_configured");
  }

  const auto base_url = recover_cloud_url(*state, settings.url);
  if (!base_url) {
    auto conn = state->db_conn.lock();
    note_cloud_failure(*conn, kCloudUnreachableMessage);
    return std::string("offline");
  }
  const CloudTarget target{*base_url, *settings.token, settings.installation_uuid};
  const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;

  const Status visits = drain([&] { return upload_attendance_batch(*state, target); }, deadline);
  if (!visits.ok()) {
    const std::string& message = visits.error().message;
    auto conn = state->db_conn.lock();
    note_cloud_failure(*conn, message);
    if (means_unreachable(message)) return std::string("offline");
    set_last_sync_error(*conn, message);
    return std::string("error");
  }
  if (const Status events = drain([&] { return upload_device_event_batch(*state, target); }, deadline);
      !events.ok()) {
    logging::warn(logging::kTargetSync, "device event upload will retry", {{"detail", events.error().detail}});
  }
  if (const Status members = drain([&] { return upload_member_snapshots(*state, target); }, deadline);
      !members.ok()) {
    logging::warn(logging::kTargetSync, "member snapshot upload will retry", {{"detail", members.error().detail}});
  }
  if (const Status heartbeat = send_heartbeat(*state, target); !heartbeat.ok()) {
    logging::warn(logging::kTargetSync, "device heartbeat will retry", {{"detail", heartbeat.error().detail}});
  }

  auto conn = state->db_conn.lock();
  PV_RETURN_IF_ERROR(db::write_sync_state(*conn, "last_cloud_sync_at", util::now_rfc3339()));
  clear_cloud_queue_errors(*conn);
  clear_last_sync_error(*conn);
  PV_ASSIGN_OR_RETURN(const int64_t pending, count_pending(*conn));
  return std::string(pending > 0 ? "pending" : "synced");
}

}  // namespace palvex::sync
