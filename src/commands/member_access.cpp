/*
 * Pushes one member to one terminal on request and answers the member's fresh detail. Both entry
 * points check the session, read the member's number under a short hold of the database lock,
 * release it, and hand over to a shared step that delivers, audits and reloads. The access switch
 * adds one test in between: the requested state must equal the cached access.
 */
#include "commands/member_access.h"

#include "auth/sessions.h"
#include "commands/audit.h"
#include "sync/member_delivery.h"

namespace palvex::commands {
namespace {

// The push (no database lock held across it), then the audit row and the
// detail under one hold of the lock.
Result<MemberDetail> deliver_and_audit(const SharedState& state, const auth::Session& session, int64_t member_id,
                                       int64_t palvex_user_id, int64_t device_id, std::string_view action) {
  // A failed delivery returns here, so an audit row is written only after a push that reported
  // success.
  PV_RETURN_IF_ERROR(sync::deliver_member_to_device(state, palvex_user_id, device_id));
  auto conn = state->db_conn.lock();
  PV_RETURN_IF_ERROR(
      write_audit(*conn, session.user_id, action, "member", std::to_string(palvex_user_id), std::nullopt));
  return load_member_detail(*conn, member_id);
}

}  // namespace

Result<MemberDetail> sync_member_to_device(const SharedState& state, std::string_view session_token,
                                           int64_t member_id, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  int64_t number = 0;
  {
    // The braces drop the lock before deliver_and_audit, which takes it again itself.
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(number, member_number(*conn, member_id));
  }
  return deliver_and_audit(state, session, member_id, number, device_id, audit_action::kManualMemberSync);
}

Result<MemberDetail> apply_member_access(const SharedState& state, std::string_view session_token,
                                         int64_t member_id, int64_t device_id, bool enable) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  int64_t number = 0;
  bool allowed = false;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn->prepare("SELECT palvex_user_id, access_allowed FROM members WHERE id = ?1"));
    PV_RETURN_IF_ERROR(stmt.bind(1, member_id));
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return db::db_error(db::kNoRowsText);
    number = stmt.column_int64(0);
    // NULL counts as denied, as does any value but 1.
    allowed = !stmt.is_null(1) && stmt.column_int64(1) == 1;
  }
  // With cached access 1, enable=false is refused and enable=true goes on to the push; with 0 or
  // NULL it is the other way round.
  if (enable != allowed)
    return new_app_error("Palvex decides access for this member. Refresh the member if the membership changed.");
  return deliver_and_audit(state, session, member_id, number, device_id,
                           enable ? audit_action::kManualAccessEnable : audit_action::kManualAccessDisable);
}

}  // namespace palvex::commands
