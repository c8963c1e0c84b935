// The sync center's commands: the status, a full sync now, a retry of what
// failed, and the open items of the work queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "sync/page_events.h"
#include "sync/sync_status.h"
#include "util/result.h"

namespace palvex::commands {

// One open work item as the sync center lists it; fields in reply key order.
struct SyncQueueRow {
  int64_t id = 0;
  std::string queue_type;
  std::string entity_type;
  std::string entity_id;
  std::string summary;
  std::string status;
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> next_retry_at;
  std::string created_at;
};

inline constexpr int64_t kSyncQueueListLimit = 150;

// A copy of the status slot; nothing is computed afresh.
Result<sync::SyncStatus> get_sync_status(AppState& state, std::string_view session_token);
// Asks for a full member download, lifts the pause of uploads the cloud
// refused (so they are sent with the rest), runs one cycle on this thread,
// audits, and answers the status the cycle left. Neither request failing
// stops the cycle.
Result<sync::SyncStatus> sync_now(const sync::PageEvents& app, const SharedState& state,
                                  std::string_view session_token);
// Puts failed queue items and uploads back to pending, then runs one cycle.
Result<sync::SyncStatus> retry_now(const sync::PageEvents& app, const SharedState& state,
                                   std::string_view session_token);
// The open items (status other than 'done'), newest first, at most
// kSyncQueueListLimit.
Result<std::vector<SyncQueueRow>> list_sync_queue(AppState& state, std::string_view session_token);

// The one-line description of an item: "<member> → <terminal>" for a
// terminal push, "Attendance upload (<id>)" for an upload.
std::string queue_item_summary(std::string_view queue_type, std::string_view entity_id,
                               const std::optional<std::string>& member_name,
                               const std::optional<std::string>& terminal_name);

nlohmann::ordered_json sync_queue_json(const std::vector<SyncQueueRow>& rows);

}  // namespace palvex::commands
