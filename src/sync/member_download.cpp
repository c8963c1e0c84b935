#include "sync/member_download.h"

#include <optional>
#include <utility>
#include <vector>

#include "db/store.h"
#include "hikvision/person.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "sync/cloud_pass.h"
#include "sync/member_push_job.h"
#include "sync/profile_images.h"
#include "sync/service_request.h"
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

Result<PalvexEnvelope> read_member_reply(const std::string& body) {
  // An empty 2xx body is the service's plain success: no members.
  if (util::trim_unicode(body).empty()) return PalvexEnvelope{};
  PV_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_strict(body));
  return parse_member_envelope(value);
}

Status apply_member_reply(db::Connection& conn, const PalvexEnvelope& envelope, const MemberSyncPlan& plan,
                          const std::string& requested_at, std::vector<int64_t>& kept_ids) {
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(conn));
  kept_ids.reserve(envelope.data.size());
  for (const PalvexMember& member : envelope.data) {
    PV_RETURN_IF_ERROR(upsert_member(conn, member));
    kept_ids.push_back(member.palvex_user_id);
  }
  for (int64_t id : kept_ids) PV_RETURN_IF_ERROR(queue_member_for_devices(conn, id));
  // The marker is the time the request was sent, not the time it was applied:
  // whatever changed at the service while the reply was being built is then
  // asked for again by the next incremental request.
  std::string marker = envelope.meta && envelope.meta->server_time ? *envelope.meta->server_time : requested_at;
  PV_RETURN_IF_ERROR(db::write_sync_state(conn, "last_successful_member_sync_at", marker));
  if (plan.full) {
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, "last_full_member_sync_at", requested_at));
    PV_RETURN_IF_ERROR(db::write_sync_state(conn, "force_full_member_sync", "0"));
  }
  clear_last_sync_error(conn);
  return tx.commit();
}

std::string default_member_name(int64_t palvex_user_id) { return "Member " + std::to_string(palvex_user_id); }

}  // namespace

Result<std::string> run_member_sync(const SharedState& state) {
  MemberSyncPlan plan;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(plan, read_member_sync_plan(*conn, state->data_key));
  }
  if (plan.base_url.empty() || !plan.token || plan.token->empty()) return std::string("not_configured");

  std::string path = member_sync_path(plan);
  logging::info(logging::kTargetSync, "palvex member sync request", {{"full", plan.full}, {"path", path}});
  std::string requested_at = util::now_rfc3339();
  auto body = service_request_text("GET", join_url(plan.base_url, path), plan.token, std::nullopt);

  Result<PalvexEnvelope> envelope = body.ok() ? read_member_reply(*body) : Result<PalvexEnvelope>(body.error());
  if (!body.ok() || (!envelope.ok() && envelope.error().message == kUnreadableReply)) {
    const AppError& failure = body.ok() ? envelope.error() : body.error();
    std::string text = classify_request_failure(failure.message);
    auto conn = state->db_conn.lock();
    set_last_sync_error(*conn, failure.message);
    return text;
  }
  if (!envelope.ok()) return member_response_error(envelope.error());

  std::vector<int64_t> kept_ids;
  {
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(apply_member_reply(*conn, *envelope, plan, requested_at, kept_ids));
  }
  cache_profile_images(state, kept_ids);
  logging::info(logging::kTargetSync, "palvex member sync applied",
                {{"count", static_cast<int64_t>(envelope->data.size())}, {"full", plan.full}});
  return std::string("online");
}

Status upsert_member(db::Connection& conn, const PalvexMember& member) {
  const std::string now = util::now_rfc3339();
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
  PV_RETURN_IF_ERROR(conn.execute(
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
      "deleted = 0, updated_at = excluded.updated_at",
      id, member.name.value_or(default_member_name(id)), member.profile_image, member.account_status,
      membership.membership_id, membership.membership_type, membership.membership_status, membership.plan_name,
      membership.payment_type, membership.payment_status, membership.start_date, membership.end_date,
      access_allowed ? int64_t{1} : int64_t{0}, member.updated_at, now));
  return mark_member_cloud_pending(conn, id);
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
    PV_RETURN_IF_ERROR(db::enqueue_sync_item(conn, kMemberPushQueueType, kMemberPushEntityType,
                                             member_push_entity_id(job), member_push_payload(job)));
  }
  return ok_status();
}

Status mark_member_cloud_pending(db::Connection& conn, int64_t palvex_user_id) {
  return conn.execute("UPDATE members SET cloud_sync_status = 'pending' WHERE palvex_user_id = ?1", palvex_user_id);
}

}  // namespace palvex::sync
