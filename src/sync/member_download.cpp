#include "sync/member_download.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/outside_checkpoints.h"
#include "db/store.h"
#include "db/validity_sql.h"
#include "hikvision/person.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "sync/cloud_pass.h"
#include "sync/member_push_job.h"
#include "sync/profile_images.h"
#include "sync/service_request.h"
#include "util/decimal.h"
#include "util/time.h"
#include "util/text.h"

namespace palvex::sync {
namespace {

// A full download at least this often, so that a change the incremental
// replies missed cannot stay wrong for long.
constexpr int64_t kFullSyncIntervalSecs = 17'280;
constexpr std::string_view kUnreadableReply = "The service response could not be read.";

struct MemberSyncPlan {
  std::string base_url;
  std::optional<std::string> token;
  bool full = true;
  std::optional<std::string> updated_since;
};

Result<MemberSyncPlan> read_member_sync_plan(db::Connection& conn, const DataKey& data_key) {
  MemberSyncPlan plan;
  PV_ASSIGN_OR_RETURN(std::string base_url, db::read_setting(conn, "palvex_base_url"));
  plan.base_url = normalize_palvex_base_url(base_url);
  PV_ASSIGN_OR_RETURN(plan.token, secure_storage::read_secret(conn, data_key, "palvex_token"));
  PV_ASSIGN_OR_RETURN(auto force_full, db::read_sync_state(conn, "force_full_member_sync"));
  if (force_full == std::optional<std::string>("1")) return plan;
  PV_ASSIGN_OR_RETURN(auto last_full, db::read_sync_state(conn, "last_full_member_sync_at"));
  if (!last_full) return plan;
  auto last_full_secs = util::timestamp_seconds(*last_full);
  if (!last_full_secs || util::unix_now() - *last_full_secs >= kFullSyncIntervalSecs) return plan;
  plan.full = false;
  PV_ASSIGN_OR_RETURN(plan.updated_since, db::read_sync_state(conn, "last_successful_member_sync_at"));
  return plan;
}

std::string member_sync_path(const MemberSyncPlan& plan) {
  if (plan.full || !plan.updated_since || plan.updated_since->empty()) return "members";
  return "members?updated_since=" + percent_encode(*plan.updated_since);
}

// The member text for a failed request, by the words of its message.
std::string classify_request_failure(const std::string& message) {
  if (message.find("rejected") != std::string::npos) return "unauthorized";
  return means_unreachable(message) ? "offline" : "error";
}

std::string default_member_name(int64_t palvex_user_id) { return "Member " + std::to_string(palvex_user_id); }

// How urgent a member's push to a terminal is, from what the cache now says
// against what the terminal was last given (device_members). The terminal
// opens the door by its access flag and its validity end, so:
// 2 when the terminal lets the member in and the cache withdraws access or
//   ends the validity sooner;
// 1 when access is granted, the validity of a member with access is
//   extended, or the terminal's record of the member is unknown;
// 0 for a routine re-push.
// A row without a pushed validity (written before it was kept) is judged
// by the access flag alone until its next push records one. Used with the
// aliases m (members) and dm (device_members).
const std::string& push_priority_sql() {
  static const std::string sql = [] {
    const std::string access = "(m.access_allowed = 1 AND m.deleted = 0)";
    const std::string end = db::validity_end_sql("m.valid_until");
    return "CASE WHEN dm.access_enabled = 1 AND (" + access + " = 0 OR " + end + " < dm.valid_end_time) THEN 2 " +
           "WHEN dm.access_enabled IS NULL OR dm.access_enabled != " + access + " OR (" + access + " = 1 AND " + end +
           " <> dm.valid_end_time) THEN 1 ELSE 0 END";
  }();
  return sql;
}

// Every pair of an active terminal and a member of the reply (?1, a JSON
// array of ids), with the push item's entity id, payload and urgency.
constexpr std::string_view kReplyPushPairs =
    "WITH reply(palvex_user_id) AS (SELECT DISTINCT value FROM json_each(?1)), "
    "pairs(entity_id, payload, priority) AS (SELECT d.id || ':' || r.palvex_user_id, "
    "'{\"device_id\":' || d.id || ',\"palvex_user_id\":' || r.palvex_user_id || '}', ";

// A fresh version 4 UUID per row from SQLite's random source (seeded by the
// operating system's), as every queue item carries one.
constexpr std::string_view kNewUuid =
    "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89AB', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";

std::string reply_push_pairs() {
  return std::string(kReplyPushPairs) + push_priority_sql() +
         " FROM devices d CROSS JOIN reply r JOIN members m ON m.palvex_user_id = r.palvex_user_id "
         "LEFT JOIN device_members dm ON dm.device_id = d.id AND dm.palvex_user_id = r.palvex_user_id "
         "WHERE d.is_active = 1) ";
}

// One push item per active terminal and member of the reply, set-based: open
// items are reset (keeping a higher urgency), the others are added. The
// same rule as queue_member_for_devices, for the whole reply at once. The
// reset is driven from the pairs through the entity index (an UPDATE ... FROM
// the pairs would walk the queue once per pair).
Status queue_reply_for_devices(db::Connection& conn, const std::string& ids_json, const std::string& now) {
  const std::string terminal = "CAST(substr(entity_id, 1, instr(entity_id, ':') - 1) AS INTEGER)";
  const std::string member = "CAST(substr(entity_id, instr(entity_id, ':') + 1) AS INTEGER)";
  PV_RETURN_IF_ERROR(conn.execute(
      reply_push_pairs() +
          "UPDATE sync_queue SET payload_json = '{\"device_id\":' || " + terminal +
          " || ',\"palvex_user_id\":' || " + member +
          " || '}', status = 'pending', attempts = 0, last_error = NULL, next_retry_at = NULL, updated_at = ?2, "
          "priority = MAX(priority, COALESCE((SELECT " + push_priority_sql() +
          " FROM members m LEFT JOIN device_members dm ON dm.device_id = " + terminal +
          " AND dm.palvex_user_id = m.palvex_user_id WHERE m.palvex_user_id = " + member +
          "), 0)) WHERE id IN (SELECT q.id FROM pairs JOIN sync_queue q ON q.queue_type = 'hikvision_member' "
          "AND q.entity_id = pairs.entity_id AND q.status IN ('pending', 'error'))",
      ids_json, now));
  return conn.execute(
      reply_push_pairs() +
          "INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, "
          "created_at, updated_at, priority) SELECT " + std::string(kNewUuid) +
          ", 'hikvision_member', 'member', entity_id, payload, 'pending', 0, ?2, ?2, priority FROM pairs "
          "WHERE NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.queue_type = 'hikvision_member' "
          "AND q.entity_id = pairs.entity_id AND q.status IN ('pending', 'error'))",
      ids_json, now);
}

// A downloaded reply, made ready before the database lock is taken.
struct PreparedReply {
  std::vector<PalvexMember> members;
  std::optional<PalvexMeta> meta;
  std::vector<int64_t> ids;  // in reply order
  std::string ids_json;      // the same as a JSON array
};

void finish_preparing(PreparedReply& reply) {
  reply.ids.reserve(reply.members.size());
  reply.ids_json = "[";
  for (const PalvexMember& member : reply.members) {
    if (!reply.ids.empty()) reply.ids_json += ',';
    reply.ids.push_back(member.palvex_user_id);
    reply.ids_json += std::to_string(member.palvex_user_id);
  }
  reply.ids_json += ']';
}

// The pushes a committed download still owes its terminals, kept in
// sync_state so that a restart finishes them: the reply's ids (a JSON array)
// and how many of them are queued so far.
constexpr std::string_view kOwedPushes = "member_pushes_owed";
constexpr std::string_view kOwedPushesQueued = "member_pushes_queued";
// Members whose pushes are queued in one transaction: 8,000 queue items
// with 4 terminals, a hold of the lock well short of the member data's.
// Every piece writes much of the queue's uuid index again (random keys), so
// fewer pieces write far less: 20,000 members' pushes put about 90 MB into
// the WAL at 2,000 a piece, 230 MB at 500, and every commit on the disk (the
// event inbox's too) waits behind those writes.
constexpr size_t kPushChunkMembers = 2'000;
// The lock is not fair: a thread that takes it again at once would starve
// the listener and the commands.
constexpr std::chrono::milliseconds kPauseBetweenChunks{1};

// Applies the whole reply's member data in one transaction (all or
// nothing), with one time for every row. The pushes it owes are recorded
// in the same transaction and queued afterwards, piece by piece
// (queue_owed_pushes): the member data is the all-or-nothing part, and the
// record makes sure no push is lost across a crash in between.
Status apply_member_reply(db::Connection& conn, const PreparedReply& reply, const MemberSyncPlan& plan,
                          const std::string& requested_at) {
  const std::string now = util::now_rfc3339();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(conn));
  for (const PalvexMember& member : reply.members) PV_RETURN_IF_ERROR(upsert_member_at(conn, member, now));
  if (!reply.ids.empty()) {
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, kOwedPushes, reply.ids_json));
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, kOwedPushesQueued, "0"));
  }
  // The marker is the time the request was sent, not the time it was applied:
  // whatever changed at the service while the reply was being built is then
  // asked for again by the next incremental request.
  std::string marker = reply.meta && reply.meta->server_time ? *reply.meta->server_time : requested_at;
  PV_RETURN_IF_ERROR(db::write_sync_state(conn, "last_successful_member_sync_at", marker));
  if (plan.full) {
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, "last_full_member_sync_at", requested_at));
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, "force_full_member_sync", "0"));
  }
  clear_last_sync_error(conn);
  return tx.commit();
}

// The owed ids, and how many of them are queued; none when nothing is owed.
// A record this program did not write whole counts its integers only.
Result<std::optional<std::pair<std::vector<int64_t>, size_t>>> read_owed_pushes(db::Connection& conn) {
  PV_ASSIGN_OR_RETURN(std::optional<std::string> owed, db::read_sync_state(conn, kOwedPushes));
  if (!owed) return std::optional<std::pair<std::vector<int64_t>, size_t>>();
  PV_ASSIGN_OR_RETURN(std::optional<std::string> queued_text, db::read_sync_state(conn, kOwedPushesQueued));
  std::vector<int64_t> ids;
  const nlohmann::json parsed = nlohmann::json::parse(*owed, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_array()) {
    for (const nlohmann::json& id : parsed) {
      if (id.is_number_integer()) ids.push_back(id.get<int64_t>());
    }
  }
  const int64_t queued = queued_text ? util::parse_signed_decimal(*queued_text).value_or(0) : 0;
  return std::optional(std::pair(std::move(ids), static_cast<size_t>(std::clamp<int64_t>(
                                                     queued, 0, static_cast<int64_t>(ids.size())))));
}

// Queues one chunk of the owed pushes and moves the record on in the same
// transaction, so that after a crash each chunk is queued exactly once; the
// last chunk removes the record.
Status queue_owed_chunk(db::Connection& conn, const std::vector<int64_t>& ids, size_t from, size_t to) {
  std::string chunk_json = "[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) chunk_json += ',';
    chunk_json += std::to_string(ids[i]);
  }
  chunk_json += ']';
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(conn));
  PV_RETURN_IF_ERROR(queue_reply_for_devices(conn, chunk_json, util::now_rfc3339()));
  if (to < ids.size()) {
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, kOwedPushesQueued, std::to_string(to)));
  } else {
    PV_RETURN_IF_ERROR(conn.execute("DELETE FROM sync_state WHERE key IN (?1, ?2)", kOwedPushes, kOwedPushesQueued));
  }
  return tx.commit();
}

}  // namespace

Status queue_owed_pushes(AppState& state) {
  std::optional<std::pair<std::vector<int64_t>, size_t>> owed;
  {
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(owed, read_owed_pushes(*conn));
  }
  if (!owed) return ok_status();
  const auto& [ids, queued] = *owed;
  db::OutsideCheckpoints checkpoints(state.db_conn);
  size_t from = queued;
  do {
    const size_t to = std::min(ids.size(), from + kPushChunkMembers);
    {
      auto conn = state.db_conn.lock();
      PV_RETURN_IF_ERROR(queue_owed_chunk(*conn, ids, from, to));
    }
    checkpoints.run();
    from = to;
    if (from < ids.size()) std::this_thread::sleep_for(kPauseBetweenChunks);
  } while (from < ids.size());
  return ok_status();
}

Result<std::string> run_member_sync(const SharedState& state) {
  // Pushes that an earlier download left owed (it was stopped after its
  // commit) go out first, whether the service can be reached now or not.
  PV_RETURN_IF_ERROR(queue_owed_pushes(*state));
  MemberSyncPlan plan;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(plan, read_member_sync_plan(*conn, state->data_key));
  }
  if (plan.base_url.empty() || !plan.token || plan.token->empty()) return std::string("not_configured");

  std::string path = member_sync_path(plan);
  logging::info(logging::kTargetSync, "palvex member sync request", {{"full", plan.full}, {"path", path}});
  std::string requested_at = util::now_rfc3339();

  // The reply is read as it streams, member by member, so memory follows
  // the members kept, not the text of the reply.
  PreparedReply reply;
  std::optional<AppError> transfer_failure;
  Result<std::optional<PalvexMeta>> meta = std::optional<PalvexMeta>();
  auto stream = service_request_stream("GET", join_url(plan.base_url, path), plan.token);
  if (!stream.ok()) {
    transfer_failure = stream.error();
  } else {
    const std::function<Result<std::string>()> next_chunk = [&]() -> Result<std::string> {
      Result<std::string> chunk = (*stream)->next_chunk();
      if (!chunk.ok()) transfer_failure = chunk.error();
      return chunk;
    };
    meta = read_member_stream(next_chunk, [&reply](PalvexMember&& member) -> Status {
      reply.members.push_back(std::move(member));
      return ok_status();
    });
  }
  if (transfer_failure || (!meta.ok() && meta.error().message == kUnreadableReply)) {
    const AppError failure = transfer_failure ? *transfer_failure : meta.error();
    std::string text = classify_request_failure(failure.message);
    auto conn = state->db_conn.lock();
    set_last_sync_error(*conn, failure.message);
    return text;
  }
  if (!meta.ok()) return member_response_error(meta.error());
  reply.meta = std::move(*meta);
  finish_preparing(reply);

  {
    db::OutsideCheckpoints checkpoints(state->db_conn);
    {
      auto conn = state->db_conn.lock();
      PV_RETURN_IF_ERROR(apply_member_reply(*conn, reply, plan, requested_at));
    }
  }
  PV_RETURN_IF_ERROR(queue_owed_pushes(*state));
  const int64_t count = static_cast<int64_t>(reply.members.size());
  reply.members = {};
  cache_profile_images(state, reply.ids);
  logging::info(logging::kTargetSync, "palvex member sync applied", {{"count", count}, {"full", plan.full}});
  return std::string("online");
}

Status upsert_member(db::Connection& conn, const PalvexMember& member) {
  return upsert_member_at(conn, member, util::now_rfc3339());
}

Status upsert_member_at(db::Connection& conn, const PalvexMember& member, const std::string& now) {
  const int64_t id = member.palvex_user_id;
  if (member.sync_action == "delete") {
    PV_RETURN_IF_ERROR(conn.execute(
        "UPDATE members SET deleted = 1, access_allowed = 0, palvex_updated_at = ?1, local_updated_at = ?2, "
        "updated_at = ?2 WHERE palvex_user_id = ?3",
        member.updated_at, now, id));
    if (conn.changes() == 0) {
      PV_RETURN_IF_ERROR(conn.execute(
          "INSERT INTO members(palvex_user_id, name, access_allowed, deleted, palvex_updated_at, local_updated_at, "
          "created_at, updated_at) VALUES (?1, ?2, 0, 1, ?3, ?4, ?4, ?4)",
          id, default_member_name(id), member.updated_at, now));
    }
    return mark_member_cloud_pending(conn, id);
  }

  const bool access_allowed = member.access_allowed.value_or(false) && !hikvision::is_blocked_status(member.account_status);
  const PalvexMembership membership = member.membership.value_or(PalvexMembership{});
  const auto with_record = [&](std::string_view sql) {
    return conn.execute(sql, id, member.name.value_or(default_member_name(id)), member.profile_image,
                        member.account_status, membership.membership_id, membership.membership_type,
                        membership.membership_status, membership.plan_name, membership.payment_type,
                        membership.payment_status, membership.start_date, membership.end_date,
                        access_allowed ? int64_t{1} : int64_t{0}, member.updated_at, now);
  };
  // A member that comes back unchanged (most of every routine full download)
  // has only its times and its upload mark written: the upsert below would
  // rewrite the row's entry in every index over the columns it sets, for the
  // same values, and that is most of a download's hold of the lock.
  PV_RETURN_IF_ERROR(with_record(
      "UPDATE members SET local_updated_at = ?15, updated_at = ?15, cloud_sync_status = 'pending' "
      "WHERE palvex_user_id = ?1 AND deleted = 0 AND name IS ?2 AND profile_image IS ?3 AND account_status IS ?4 "
      "AND membership_id IS ?5 AND membership_type IS ?6 AND membership_status IS ?7 AND plan_name IS ?8 "
      "AND payment_type IS ?9 AND payment_status IS ?10 AND valid_from IS ?11 AND valid_until IS ?12 "
      "AND access_allowed = ?13 AND palvex_updated_at IS ?14"));
  if (conn.changes() > 0) return ok_status();
  // A new row starts 'pending' by the column's default; an existing one is
  // marked in the same statement (what mark_member_cloud_pending does).
  return with_record(
      "INSERT INTO members(palvex_user_id, name, profile_image, account_status, membership_id, membership_type, "
      "membership_status, plan_name, payment_type, payment_status, valid_from, valid_until, access_allowed, "
      "palvex_updated_at, local_updated_at, deleted, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?15, ?15) "
      "ON CONFLICT(palvex_user_id) DO UPDATE SET name = excluded.name, profile_image = excluded.profile_image, "
      // A copy made from another URL (or from one the service removed) is no
      // longer this member's photo.
      "profile_image_cached = CASE WHEN members.profile_image IS excluded.profile_image "
      "THEN members.profile_image_cached END, "
      "account_status = excluded.account_status, membership_id = excluded.membership_id, "
      "membership_type = excluded.membership_type, membership_status = excluded.membership_status, "
      "plan_name = excluded.plan_name, payment_type = excluded.payment_type, "
      "payment_status = excluded.payment_status, valid_from = excluded.valid_from, "
      "valid_until = excluded.valid_until, access_allowed = excluded.access_allowed, "
      "palvex_updated_at = excluded.palvex_updated_at, local_updated_at = excluded.local_updated_at, "
      "deleted = 0, updated_at = excluded.updated_at, cloud_sync_status = 'pending'");
}

Status queue_member_for_devices(db::Connection& conn, int64_t palvex_user_id) {
  std::vector<int64_t> device_ids;
  {
    PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("SELECT id FROM devices WHERE is_active = 1"));
    while (true) {
      PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      device_ids.push_back(stmt.column_int64(0));
    }
  }
  for (int64_t device_id : device_ids) {
    MemberPushJob job{device_id, palvex_user_id};
    const std::string entity_id = member_push_entity_id(job);
    PV_RETURN_IF_ERROR(db::enqueue_sync_item(conn, kMemberPushQueueType, kMemberPushEntityType, entity_id,
                                             member_push_payload(job)));
    // A reset item keeps an earlier, higher urgency: a withdrawal that has
    // not reached the terminal stays at the front.
    PV_RETURN_IF_ERROR(conn.execute(
        "UPDATE sync_queue SET priority = MAX(priority, COALESCE((SELECT " + push_priority_sql() +
            " FROM members m LEFT JOIN device_members dm ON dm.device_id = ?2 AND dm.palvex_user_id = "
            "m.palvex_user_id WHERE m.palvex_user_id = ?3), 0)) "
            "WHERE queue_type = 'hikvision_member' AND entity_id = ?1 AND status IN ('pending', 'error')",
        entity_id, device_id, palvex_user_id));
  }
  return ok_status();
}

Status mark_member_cloud_pending(db::Connection& conn, int64_t palvex_user_id) {
  return conn.execute("UPDATE members SET cloud_sync_status = 'pending' WHERE palvex_user_id = ?1", palvex_user_id);
}

}  // namespace palvex::sync
