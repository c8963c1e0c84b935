#include "sync/sync_cycle.h"

#include <mutex>

#include "db/store.h"
#include "logging/logging.h"
#include "sync/cloud_pass.h"
#include "sync/member_download.h"
#include "sync/purge_requests.h"
#include "sync/work_queue.h"

namespace palvex::sync {

namespace {

// Every other text counts as contact, "error" and "unauthorized" included.
bool reached(const std::string& text) { return text != "not_configured" && text != "offline"; }

// One reached service is enough for "online", even when the other is offline. Member "offline"
// with cloud "not_configured" gives "offline"; both "not_configured" give "unknown". The terminal
// text plays no part.
std::string internet_text(const StepTexts& texts) {
  if (reached(texts.member) || reached(texts.cloud)) return "online";
  if (texts.member == "offline" || texts.cloud == "offline") return "offline";
  return "unknown";
}

std::string member_step(const SharedState& state) {
  auto text = run_member_sync(state);
  if (text.ok()) return std::move(*text);
  logging::error(logging::kTargetSync, "palvex member sync failed",
                 {{"message", text.error().message}, {"detail", text.error().detail}});
  return "error";
}

std::string terminal_step(const SharedState& state) {
  auto text = run_hikvision_sync(state);
  if (text.ok()) return std::move(*text);
  logging::error(logging::kTargetSync, "hikvision sync failed", {{"detail", text.error().detail}});
  return "error";
}

std::string cloud_step(const SharedState& state) {
  auto text = run_cloud_sync(state);
  if (text.ok()) return std::move(*text);
  logging::error(logging::kTargetSync, "attendance cloud sync failed",
                 {{"message", text.error().message}, {"detail", text.error().detail}});
  return "error";
}

// The purge itself runs on "palvex-purge": a large one takes a minute, and
// the cycle lock held that long would stop the 4-second passes and keep a
// staff-requested cycle waiting.
void purge_step(AppState& state) {
  request_purge(state);
  // Finished work items are housekeeping of the same kind; a failure only
  // leaves them for the next cycle.
  (void)remove_old_done_items(state);
}

}  // namespace

SyncStatus final_sync_status(SyncStatus status, const StepTexts& texts, int64_t pending_count,
                             std::optional<std::string> last_error) {
  const std::string internet = internet_text(texts);
  const bool offline_mode = internet == "offline";
  // The first match wins: with no service reached and one offline, a terminal "error" still gives
  // "offline", and an error outranks waiting items.
  if (offline_mode) {
    status.state = "offline";
  } else if (texts.member == "error" || texts.cloud == "error" || texts.terminal == "error") {
    status.state = "error";
  } else if (pending_count > 0 || texts.terminal == "warning" || texts.member == "unauthorized") {
    status.state = "warning";
  } else {
    status.state = "success";
  }
  status.internet = internet;
  status.palvex_api = texts.member;
  status.attendance_cloud = texts.cloud;
  status.hikvision = texts.terminal;
  status.cloud_sync = texts.cloud;
  status.pending_count = pending_count;
  if (last_error && last_error->empty()) last_error.reset();
  status.last_error = std::move(last_error);
  status.offline_mode = offline_mode;
  return status;
}

void run_sync_cycle(const PageEvents& app, const SharedState& state) {
  std::lock_guard cycle(state->sync_cycle_lock);

  SyncStatus syncing = sync_status_snapshot(*state);
  syncing.state = "syncing";
  // Stored before the emit, which moves the status away.
  store_sync_status(*state, syncing);
  (void)emit_sync_status(app, std::move(syncing));
  logging::info(logging::kTargetSync, "sync cycle started");

  StepTexts texts;
  texts.member = member_step(state);
  texts.terminal = terminal_step(state);
  texts.cloud = cloud_step(state);
  purge_step(*state);

  int64_t pending = 0;
  std::optional<std::string> last_error;
  {
    // This guard has to end with the block, since sync_status_snapshot below takes the same lock.
    // A failed count reads as 0 and a failed read as no last error, so neither stops the final
    // status.
    auto conn = state->db_conn.lock();
    pending = count_pending(*conn).value_or(0);
    auto stored = db::read_sync_state(*conn, "last_sync_error");
    if (stored.ok()) last_error = std::move(*stored);
  }

  // Needs a fresh snapshot, as `syncing` was taken before the steps ran.
  SyncStatus final_status = final_sync_status(sync_status_snapshot(*state), texts, pending, std::move(last_error));
  store_sync_status(*state, final_status);
  (void)emit_sync_status(app, std::move(final_status));
  logging::info(logging::kTargetSync, "sync cycle finished");
}

}  // namespace palvex::sync
