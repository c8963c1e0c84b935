#include "sync/cloud_uploads.h"

#include <algorithm>
#include <map>
#include <set>

#include "db/store.h"
#include "hikvision/attendance_settings.h"
#include "logging/logging.h"
#include "sync/cloud_pass.h"
#include "sync/cloud_retry.h"
#include "sync/service_request.h"
#include "util/json_field.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

using nlohmann::json;

// The column order is a contract with attendance_row, which reads by index. The LEFT JOIN keeps
// visits whose device row is gone; their device uuid then comes from removed_device_uuid.
constexpr std::string_view kAttendanceColumns =
    "SELECT a.event_uuid, a.palvex_user_id, COALESCE(d.device_uuid, a.removed_device_uuid), a.event_type, "
    "a.verification_type, a.access_result, "
    "a.denial_reason, a.device_event_time, a.session_duration_mins, a.session_ends_at "
    "FROM attendance_events a LEFT JOIN devices d ON d.id = a.device_id ";
constexpr std::string_view kAttendancePending = "WHERE a.cloud_sync_status = 'pending' ORDER BY a.id LIMIT ?1";
// status = 'error' leads the sub-query so that idx_sync_queue_due narrows it
// to the few items waiting for a later time.
constexpr std::string_view kAttendanceDueRetry =
    "WHERE a.cloud_sync_status = 'error' AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.status = 'error' "
    "AND q.next_retry_at > ?1 AND q.queue_type = 'cloud_attendance' AND q.entity_id = a.event_uuid) "
    "ORDER BY a.id LIMIT ?2";

// Read by index in device_event_row, so a column added or moved here must be changed there as
// well.
constexpr std::string_view kDeviceEventColumns =
    "SELECT e.event_uuid, COALESCE(d.device_uuid, e.removed_device_uuid), e.event_type, e.event_time, "
    "e.payload_json "
    "FROM device_events e LEFT JOIN devices d ON d.id = e.device_id ";
constexpr std::string_view kDeviceEventPending = "WHERE e.cloud_sync_status = 'pending' ORDER BY e.id LIMIT ?1";
// An 'error' row with no waiting queue item counts as due, so losing its item makes it go out
// sooner rather than never.
constexpr std::string_view kDeviceEventDueRetry =
    "WHERE e.cloud_sync_status = 'error' AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.status = 'error' "
    "AND q.next_retry_at > ?1 AND q.queue_type = 'cloud_device_event' AND q.entity_id = e.event_uuid) "
    "ORDER BY e.id LIMIT ?2";

// Read by index in sent_member. cloud_sync_status is not sent to the cloud; it is fetched so that
// mark_member can tell whether the row changed during the request.
constexpr std::string_view kMemberColumns =
    "SELECT palvex_user_id, name, account_status, membership_status, plan_name, valid_until, access_allowed, "
    "deleted, cloud_sync_status FROM members m ";
constexpr std::string_view kMemberPending = "WHERE m.cloud_sync_status = 'pending' ORDER BY m.id LIMIT ?1";
// entity_id holds the member id as text, written with std::to_string, hence the CAST on the
// numeric column.
constexpr std::string_view kMemberDueRetry =
    "WHERE m.cloud_sync_status = 'error' AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.status = 'error' "
    "AND q.next_retry_at > ?1 AND q.queue_type = 'cloud_member' "
    "AND q.entity_id = CAST(m.palvex_user_id AS TEXT)) ORDER BY m.id LIMIT ?2";

constexpr std::string_view kNoResultMessage = "The attendance cloud sent no result for this row";

// A database NULL becomes JSON null, which keeps the key in the object and keeps "no value"
// distinct from an empty text.
json optional_text(const db::Statement& row, int column) {
  const auto value = row.column_optional_text(column);
  return value ? json(*value) : json(nullptr);
}

json optional_int(const db::Statement& row, int column) {
  const auto value = row.column_optional_int64(column);
  return value ? json(*value) : json(nullptr);
}

// Runs `head + pending` and then, while the batch has room, `head + retry`;
// `read` turns one row into its JSON object.
template <class ReadRow>
Result<json> select_batch(db::Connection& conn, std::string_view head, std::string_view pending,
                          std::string_view retry, int64_t limit, ReadRow read) {
  // Stays an array even when no row matches, so callers can test it with empty() and take its
  // size.
  json rows = json::array();
  {
    PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(std::string(head) + std::string(pending)));
    PV_RETURN_IF_ERROR(stmt.bind_all(limit));
    while (true) {
      PV_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) break;
      rows.push_back(read(stmt));
    }
  }
  // With a limit of 50 and 30 pending rows, up to 20 refused rows fill the rest. A batch full of
  // pending rows carries no refused ones, which is how retries stay behind newer rows.
  const int64_t room = limit - static_cast<int64_t>(rows.size());
  if (room <= 0) return rows;
  PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(std::string(head) + std::string(retry)));
  // The retry query takes the current time as ?1 and the limit as ?2, while the pending query has
  // the limit as ?1.
  PV_RETURN_IF_ERROR(stmt.bind_all(util::now_rfc3339(), room));
  while (true) {
    PV_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
    if (!has_row) break;
    rows.push_back(read(stmt));
  }
  return rows;
}

json attendance_row(const db::Statement& row) {
  return json{{"event_uuid", row.column_text(0)},
              {"palvex_user_id", optional_int(row, 1)},
              {"device_uuid", optional_text(row, 2)},
              {"event_type", row.column_text(3)},
              {"verification_type", row.column_text(4)},
              {"access_result", row.column_text(5)},
              {"denial_reason", optional_text(row, 6)},
              {"device_event_time", row.column_text(7)},
              {"session_duration_mins", optional_int(row, 8)},
              {"session_ends_at", optional_text(row, 9)}};
}

json device_event_row(const db::Statement& row) {
  return json{{"event_uuid", row.column_text(0)},
              {"device_uuid", optional_text(row, 1)},
              {"event_type", row.column_text(2)},
              {"event_time", row.column_text(3)},
              {"payload_json", optional_text(row, 4)}};
}

// A member as sent: the stored values that identify what went out.
struct SentMember {
  // Identifies the member in the request, in the reply and in the update that marks the row.
  int64_t palvex_user_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> account_status;
  std::optional<std::string> membership_status;
  std::optional<std::string> plan_name;
  std::optional<std::string> valid_until;
  // Kept as the stored integer, not as the bool that is sent: NULL and 0 both go out as false, but
  // mark_member must tell them apart.
  std::optional<int64_t> access_allowed;
  std::optional<int64_t> deleted;
  // The status at the time of reading: 'pending' or 'error', depending on which of the two queries
  // found the row.
  std::string cloud_sync_status;
};

SentMember sent_member(const db::Statement& row) {
  return SentMember{row.column_int64(0),          row.column_optional_text(1), row.column_optional_text(2),
                    row.column_optional_text(3),  row.column_optional_text(4), row.column_optional_text(5),
                    row.column_optional_int64(6), row.column_optional_int64(7), row.column_text(8)};
}

// A missing name goes out as an empty text, whereas the other missing texts go out as null. The
// two flags are true for a stored 1 alone; NULL and other numbers give false.
json member_snapshot(const SentMember& m) {
  auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"palvex_user_id", m.palvex_user_id},
              {"name", m.name.value_or("")},
              {"account_status", text(m.account_status)},
              {"membership_status", text(m.membership_status)},
              {"plan_name", text(m.plan_name)},
              {"valid_until", text(m.valid_until)},
              {"access_allowed", m.access_allowed == 1},
              {"deleted", m.deleted == 1}};
}

// Sets the member's upload status to `status` ('synced' or 'error') only
// while the row still holds what was sent; gives whether it did.
Result<bool> mark_member(db::Connection& conn, const SentMember& m, std::string_view status, std::string_view now) {
  // IS is used for the nullable columns because "= NULL" matches no row. If a member is renamed
  // while the request runs, name no longer matches and the row keeps its current status, so the
  // new name is not marked as uploaded.
  PV_RETURN_IF_ERROR(conn.execute(
      "UPDATE members SET cloud_sync_status = ?1, "
      "cloud_synced_at = CASE WHEN ?1 = 'synced' THEN ?11 ELSE cloud_synced_at END "
      "WHERE palvex_user_id = ?2 AND cloud_sync_status = ?3 AND name IS ?4 AND account_status IS ?5 "
      "AND membership_status IS ?6 AND plan_name IS ?7 AND valid_until IS ?8 AND access_allowed IS ?9 "
      "AND deleted IS ?10",
      status, m.palvex_user_id, m.cloud_sync_status, m.name, m.account_status, m.membership_status, m.plan_name,
      m.valid_until, m.access_allowed, m.deleted, now));
  // An update from 'error' to 'error' still counts as a change, so a member refused a second time
  // gives true and has its next refusal recorded.
  return conn.changes() > 0;
}

std::optional<std::string> string_member(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Needs "event_uuid" as a string in each row, which both event readers provide. Call it before the
// rows are moved into the request body.
std::vector<std::string> uuids_of(const json& rows) {
  std::vector<std::string> uuids;
  uuids.reserve(rows.size());
  for (const auto& row : rows) uuids.push_back(row["event_uuid"].get<std::string>());
  return uuids;
}

// The rows of one batch: pending ones first, then refused ones now due.
struct BatchQuery {
  std::string_view head;
  std::string_view pending;
  std::string_view retry;
  int64_t limit;
  // A plain function pointer, so a reader with captures does not fit; the member upload has one
  // and calls select_batch directly.
  json (*read)(const db::Statement&);
};

// The lock ends with this function, before the caller starts its request, so a slow cloud does not
// block other users of the database.
Result<json> read_batch(AppState& state, const BatchQuery& query) {
  auto conn = state.db_conn.lock();
  return select_batch(*conn, query.head, query.pending, query.retry, query.limit, query.read);
}

Result<json> post_events(const CloudTarget& target, std::string_view path, json rows) {
  const json body{{"installation_uuid", target.installation_uuid}, {"events", std::move(rows)}};
  return service_request("POST", join_url(target.base_url, path), target.token, body);
}

}  // namespace

// Gives 0 and changes nothing when the reply has no non-empty "results" array; drain stops on that
// instead of sending the same rows again. Otherwise all sent rows get a mark, accepted or refused,
// so the full count is returned even if some entries were unreadable.
Result<size_t> apply_upload_results(AppState& state, const json& reply, UploadKind kind,
                                    const std::vector<std::string>& sent_uuids) {
  if (!reply.is_object()) return size_t{0};
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array() || results->empty()) return size_t{0};
  // Holds the uuids still without a result. Erasing one when its entry is handled makes a repeated
  // entry or a foreign uuid fall through, and what remains at the end was not answered.
  std::set<std::string> unanswered(sent_uuids.begin(), sent_uuids.end());

  auto conn = state.db_conn.lock();
  const std::string now = util::now_rfc3339();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
  // Changes the row's status and its queue item within the same transaction. Both must move
  // together: the retry query looks at the 'error' status of the row and at next_retry_at of the
  // item.
  auto apply_one = [&](const std::string& uuid, bool accepted, const std::string& message) -> Status {
    if (kind == UploadKind::Attendance) {
      if (accepted) {
        PV_RETURN_IF_ERROR(conn->execute(
            "UPDATE attendance_events SET cloud_sync_status = 'synced', cloud_synced_at = ?1 WHERE event_uuid = ?2",
            now, uuid));
        return close_cloud_retry(*conn, db::kQueueCloudAttendance, uuid, now);
      }
      PV_RETURN_IF_ERROR(
          conn->execute("UPDATE attendance_events SET cloud_sync_status = 'error' WHERE event_uuid = ?1", uuid));
      return note_cloud_rejection(*conn, db::kQueueCloudAttendance, "attendance_event", uuid, message);
    }
    if (accepted) {
      PV_RETURN_IF_ERROR(conn->execute(
          "UPDATE device_events SET cloud_sync_status = 'synced', cloud_synced_at = ?1 WHERE event_uuid = ?2", now,
          uuid));
      return close_cloud_retry(*conn, kQueueCloudDeviceEvent, uuid, now);
    }
    PV_RETURN_IF_ERROR(
        conn->execute("UPDATE device_events SET cloud_sync_status = 'error' WHERE event_uuid = ?1", uuid));
    return note_cloud_rejection(*conn, kQueueCloudDeviceEvent, "device_event", uuid, message);
  };

  for (const auto& entry : *results) {
    if (!entry.is_object()) continue;
    const auto uuid_it = entry.find("event_uuid");
    if (uuid_it == entry.end() || !uuid_it->is_string()) continue;
    const std::string uuid = uuid_it->get<std::string>();
    // Only rows of this batch, each once.
    if (unanswered.erase(uuid) == 0) continue;
    const auto status_it = entry.find("status");
    // A missing or non-text status counts as "error", so an unclear entry leads to a retry and not
    // to a row wrongly marked as uploaded.
    const std::string status = status_it != entry.end() && status_it->is_string() ? status_it->get<std::string>() : "error";
    // "duplicate" means the cloud already has the row, for example when an earlier reply was lost
    // on the way. Treating it as refused would send the row again and again.
    const bool accepted = status == "created" || status == "duplicate";
    const auto message_it = entry.find("message");
    const std::string message =
        message_it != entry.end() && message_it->is_string() ? message_it->get<std::string>() : "Upload failed";
    const Status applied = apply_one(uuid, accepted, message);
    if (!applied.ok()) {
      (void)tx.commit();  // the marks made so far stand
      return applied.error();
    }
  }
  // Rows the reply says nothing about, in the order they were sent.
  for (const std::string& uuid : sent_uuids) {
    // Walks sent_uuids rather than the set, which is sorted by uuid. Erase gives 0 for the rows
    // answered above, so they are skipped.
    if (unanswered.erase(uuid) == 0) continue;
    const Status applied = apply_one(uuid, false, std::string(kNoResultMessage));
    if (!applied.ok()) {
      (void)tx.commit();
      return applied.error();
    }
  }
  PV_RETURN_IF_ERROR(tx.commit());
  return sent_uuids.size();
}

Result<UploadOutcome> upload_attendance_batch(AppState& state, const CloudTarget& target) {
  PV_ASSIGN_OR_RETURN(json rows, read_batch(state, {kAttendanceColumns, kAttendancePending, kAttendanceDueRetry,
                                                    kAttendanceBatchSize, attendance_row}));
  if (rows.empty()) return UploadOutcome{};
  // Must come before the rows are moved into the request.
  const std::vector<std::string> sent = uuids_of(rows);
  const auto reply = post_events(target, "api/v1/attendance/batch", std::move(rows));
  if (!reply.ok()) {
    // The lock is taken after the request has ended. The visits keep their status here, since a
    // failed request says nothing about single rows.
    auto conn = state.db_conn.lock();
    set_last_sync_error(*conn, reply.error().message);
    return reply.error();
  }
  PV_ASSIGN_OR_RETURN(const size_t answered, apply_upload_results(state, *reply, UploadKind::Attendance, sent));
  logging::info(logging::kTargetSync, "attendance batch uploaded", {{"count", sent.size()}});
  // Full is judged by the rows sent, retries included: a batch that reached the limit suggests
  // that more are waiting.
  return UploadOutcome{sent.size(), answered, static_cast<int64_t>(sent.size()) >= kAttendanceBatchSize};
}

// Unlike the visits, a failure here does not touch last_sync_error; the error goes back to
// run_cloud_sync, which logs it and carries on with the members.
Result<UploadOutcome> upload_device_event_batch(AppState& state, const CloudTarget& target) {
  PV_ASSIGN_OR_RETURN(json rows, read_batch(state, {kDeviceEventColumns, kDeviceEventPending, kDeviceEventDueRetry,
                                                    kDeviceEventBatchSize, device_event_row}));
  if (rows.empty()) return UploadOutcome{};
  const std::vector<std::string> sent = uuids_of(rows);
  PV_ASSIGN_OR_RETURN(const json reply, post_events(target, "api/v1/device/events/batch", std::move(rows)));
  PV_ASSIGN_OR_RETURN(const size_t answered, apply_upload_results(state, reply, UploadKind::DeviceEvents, sent));
  return UploadOutcome{sent.size(), answered, static_cast<int64_t>(sent.size()) >= kDeviceEventBatchSize};
}

Result<UploadOutcome> upload_member_snapshots(AppState& state, const CloudTarget& target) {
  std::map<int64_t, SentMember> sent;
  json members = json::array();
  {
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(const json rows, select_batch(*conn, kMemberColumns, kMemberPending, kMemberDueRetry,
                                                      kMemberBatchSize, [&sent](const db::Statement& row) {
                                                        SentMember m = sent_member(row);
                                                        json snapshot = member_snapshot(m);
                                                        sent.emplace(m.palvex_user_id, std::move(m));
                                                        return snapshot;
                                                      }));
    members = rows;
  }
  if (members.empty()) return UploadOutcome{};
  const size_t count = members.size();
  const bool full = static_cast<int64_t>(count) >= kMemberBatchSize;
  const json body{{"installation_uuid", target.installation_uuid}, {"members", std::move(members)}};
  PV_ASSIGN_OR_RETURN(const json reply,
                      service_request("POST", join_url(target.base_url, "api/v1/members/snapshot"), target.token, body));

  auto conn = state.db_conn.lock();
  const std::string now = util::now_rfc3339();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
  auto finish = [&tx](Status status) -> Status {
    if (!status.ok()) {
      (void)tx.commit();  // the marks made so far stand
      return status;
    }
    return tx.commit();
  };
  const auto results = reply.is_object() ? reply.find("results") : reply.end();
  if (reply.is_object() && results != reply.end() && results->is_array() && !results->empty()) {
    for (const auto& entry : *results) {
      if (!entry.is_object()) continue;
      const auto id = util::int64_member(entry, "palvex_user_id");
      if (!id) continue;
      const auto member = sent.find(*id);
      if (member == sent.end()) continue;  // not in this batch, or answered already
      const bool saved = string_member(entry, "status") == "saved";
      const auto marked = mark_member(*conn, member->second, saved ? "synced" : "error", now);
      if (!marked.ok()) return finish(marked.error()).error();
      if (*marked) {
        // A saved member closes the retry item of an earlier refusal, as a
        // visit does; left open it would stay in the sync center for ever.
        const Status noted =
            saved ? close_cloud_retry(*conn, kQueueCloudMember, std::to_string(*id), now)
                  : note_cloud_rejection(*conn, kQueueCloudMember, "member", std::to_string(*id),
                                         "Snapshot refused by the attendance cloud");
        if (!noted.ok()) return finish(noted).error();
      }
      sent.erase(member);
    }
    // Members the results leave out wait behind newer ones, like refused ones.
    for (const auto& [id, member] : sent) {
      const auto marked = mark_member(*conn, member, "error", now);
      if (!marked.ok()) return finish(marked.error()).error();
      if (*marked) {
        const Status noted = note_cloud_rejection(*conn, kQueueCloudMember, "member", std::to_string(id),
                                                  kNoResultMessage);
        if (!noted.ok()) return finish(noted).error();
      }
    }
  } else if (reply.is_object() && reply.value("success", json()) == json(true)) {
    for (const auto& [id, member] : sent) {
      const auto marked = mark_member(*conn, member, "synced", now);
      if (!marked.ok()) return finish(marked.error()).error();
      if (*marked) {
        const Status closed = close_cloud_retry(*conn, kQueueCloudMember, std::to_string(id), now);
        if (!closed.ok()) return finish(closed).error();
      }
    }
    PV_RETURN_IF_ERROR(finish(ok_status()));
    return UploadOutcome{count, count, full};
  } else {
    PV_RETURN_IF_ERROR(finish(ok_status()));
    logging::info(logging::kTargetSync, "member snapshots uploaded", {{"count", count}});
    return UploadOutcome{count, 0, full};
  }
  PV_RETURN_IF_ERROR(finish(ok_status()));
  logging::info(logging::kTargetSync, "member snapshots uploaded", {{"count", count}});
  return UploadOutcome{count, count, full};
}

Status send_heartbeat(AppState& state, const CloudTarget& target) {
  json devices = json::array();
  json body;
  {
    // Covers the reads for the whole body and is released before the request is sent.
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(db::Statement stmt, conn->prepare(
        "SELECT device_uuid, name, manufacturer, model, serial_number, mac_address, ip_address, connection_status "
        "FROM devices WHERE is_active = 1"));
    while (true) {
      PV_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) break;
      devices.push_back(json{{"device_uuid", stmt.column_text(0)},
                             {"name", stmt.column_text(1)},
                             {"manufacturer", stmt.column_text(2)},
                             {"model", optional_text(stmt, 3)},
                             {"serial_number", optional_text(stmt, 4)},
                             {"mac_address", optional_text(stmt, 5)},
                             {"last_known_ip", stmt.column_text(6)},
                             {"status", stmt.column_text(7)}});
    }
    // Out-of-range settings are pulled to the nearest bound: a retention of 5000 goes out as 3650,
    // a session of 5 minutes as 15. The offset is turned from seconds into minutes, so 19800
    // becomes 330.
    body = json{
        {"installation_uuid", target.installation_uuid},
        {"installation_name", db::read_setting(*conn, "installation_name").value_or("")},
        {"attendance_retention_days",
         std::clamp<int64_t>(db::read_int_setting(*conn, "attendance_retention_days", 0), 0, 3650)},
        {"attendance_mode", hikvision::read_attendance_mode(*conn)},
        {"session_duration_mins",
         std::clamp<int64_t>(db::read_int_setting(*conn, "session_duration_mins", 90), 15, 720)},
        {"timezone_offset_minutes", util::local_now().offset_seconds / 60},
        {"devices", std::move(devices)}};
  }
  // The content of the reply is not looked at; a failed request is returned, and nothing in the
  // database records it.
  PV_RETURN_IF_ERROR(
      service_request("POST", join_url(target.base_url, "api/v1/device/heartbeat"), target.token, body));
  return ok_status();
}

}  // namespace palvex::sync
