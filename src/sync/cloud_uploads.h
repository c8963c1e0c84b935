// The four uploads of the attendance-cloud pass: visits, raw terminal
// events, member snapshots and the heartbeat. Each reads its rows under the
// database lock, sends without holding it, and applies the reply under it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "util/result.h"

namespace palvex::sync {

// Rows per batch.
inline constexpr int64_t kAttendanceBatchSize = 100;
inline constexpr int64_t kDeviceEventBatchSize = 100;
inline constexpr int64_t kMemberBatchSize = 200;

// Who sends and where: the healthy base URL, the bearer token and the
// installation identifier every upload body carries.
struct CloudTarget {
  std::string base_url;
  std::string token;
  std::string installation_uuid;
};

enum class UploadKind { Attendance, DeviceEvents };

// What one upload did, so that the pass can send the next batch at once
// while full batches come back answered.
struct UploadOutcome {
  size_t sent = 0;      // rows in the batch (0: nothing was waiting)
  size_t answered = 0;  // rows the reply marked accepted or refused
  bool full = false;    // the batch was as large as a batch may be
};

// Up to 100 visits that are not synced: pending ones first in id order, then
// refused ones whose retry time has come. A failed request also becomes
// last_sync_error.
Result<UploadOutcome> upload_attendance_batch(AppState& state, const CloudTarget& target);

// The same for raw terminal events.
Result<UploadOutcome> upload_device_event_batch(AppState& state, const CloudTarget& target);

// Up to 200 members that are not synced, pending first. A member is marked
// only while it still holds what was sent, so a change made during the
// upload goes out with the next pass. When the reply carries results, a
// member it leaves out counts as refused.
Result<UploadOutcome> upload_member_snapshots(AppState& state, const CloudTarget& target);

// The installation, its settings and every active terminal; the reply is
// not used.
Status send_heartbeat(AppState& state, const CloudTarget& target);

// Marks the rows of a batch reply: "created"/"duplicate" -> synced (and the
// visit's "cloud_attendance" item done); any other or missing status ->
// refused, retried later behind newer rows. Entries for rows that were not
// in `sent_uuids`, repeated entries and entries without a uuid are ignored.
// When the reply carries results, a sent row it leaves out counts as refused
// as well, or it would head every later batch; a reply without results
// marks nothing. Gives the number of rows marked.
Result<size_t> apply_upload_results(AppState& state, const nlohmann::json& reply, UploadKind kind,
                                    const std::vector<std::string>& sent_uuids);

}  // namespace palvex::sync
