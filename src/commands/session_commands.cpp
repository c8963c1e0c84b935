/*
 * Signs administrators in and out and changes their password. Live sessions sit in a map in
 * AppState keyed by token, while accounts and the audit trail are in the database, each behind its
 * own lock. The slow password hashing runs between two short holds of the database lock, so what
 * was read in the first hold may have changed by the second. A sign-in, sign-out or password
 * change is audited before the session map reflects it.
 */
#include "commands/session_commands.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "auth/initial_password.h"
#include "auth/sessions.h"
#include "auth/verify_password.h"
#include "commands/audit.h"
#include "db/store.h"
#include "logging/logging.h"
#include "secure_storage/password_hash.h"
#include "util/random.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

constexpr std::string_view kAppUserEntity = "app_user";
// Used for an unknown name and for a wrong password, so the reply does not tell the two apart; the
// audit metadata does.
constexpr std::string_view kIncorrectSignIn = "The username or password is incorrect.";
// Counted in characters, not bytes. The message in change_password spells out the number, so the
// two must change together.
constexpr size_t kMinPasswordCharacters = 8;

// Unicode characters of UTF-8 text: every byte that does not continue a
// multi-byte sequence starts one.
size_t character_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) {
    // The mask keeps the top two bits, which are 10 in a continuation byte. "é" is C3 A9: C3 gives
    // C0 and is counted, A9 gives 80 and is not, so the result is 1.
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The user is both the one who acts and the entity acted on, so the id is written twice.
Status audit_for_user(db::Connection& conn, int64_t user_id, std::string_view action,
                      const std::optional<std::string>& metadata = std::nullopt) {
  return write_audit(conn, user_id, action, kAppUserEntity, std::to_string(user_id), metadata);
}

// The one-time password file of the first start has served its purpose once
// the administrator chose a password of their own.
void remove_one_time_password_file(const AppState& state) {
  const std::filesystem::path file = auth::initial_password_file(state.data_dir);
  std::error_code error;
  // Looks at the directory entry itself and does not follow a link, so a link whose target is gone
  // is still found and removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return;
  // A failure is logged and not returned, because the new password is already committed when this
  // runs.
  if (!std::filesystem::remove(file, error) || error) {
    logging::warn(logging::kTargetAuth, "one-time password file could not be removed",
                  {{"error", error.message()}});
  }
}

}  // namespace

nlohmann::ordered_json session_json(const auth::Session& session) {
  nlohmann::ordered_json out;
  out["token"] = session.token;
  out["user_id"] = session.user_id;
  out["username"] = session.username;
  out["role"] = session.role;
  out["must_change_password"] = session.must_change_password;
  return out;
}

// Looks up the account under the lock, verifies the password without it, and takes the lock again
// to audit the outcome. The session enters the map last, so a failed audit means no sign-in.
Result<auth::Session> login(AppState& state, std::string_view username, std::string_view password) {
  // Declared outside the block, because the row is needed after the lock is released.
  db::AppUserRow user;
  {
    auto conn = state.db_conn.lock();
    const std::string name(util::trim_unicode(username));
    Result<db::AppUserRow> found = db::query_app_user(
        *conn,
        "SELECT id, username, password_hash, role, status, must_change_password FROM app_users "
        "WHERE username = ?1 COLLATE NOCASE",
        name);
    if (!found.ok()) {
      // Just a missing row means an unknown name; any other database error is passed on and not
      // reported as a wrong password.
      if (!db::is_no_rows(found.error())) return found.error();
      PV_RETURN_IF_ERROR(write_audit(*conn, std::nullopt, audit_action::kLoginFailed, kAppUserEntity, std::nullopt,
                                     std::string(R"({"reason":"unknown_user"})")));
      return new_app_error(kIncorrectSignIn);
    }
    user = std::move(found).value();
  }
  if (user.status != "active") return new_app_error("This account is disabled.");
  // Argon2 takes tens of milliseconds; door events must not wait on it.
  const bool verified = auth::verify_password(user.password_hash, password);
  // Made before the audit row, so a failure here leaves no "login" behind.
  PV_ASSIGN_OR_RETURN(std::string token, util::new_uuid_v4());
  {
    auto conn = state.db_conn.lock();
    // The outcome is acted on here and not where it was computed, since the audit row needs the
    // database lock.
    if (!verified) {
      PV_RETURN_IF_ERROR(audit_for_user(*conn, user.id, audit_action::kLoginFailed, R"({"reason":"password"})"));
      return new_app_error(kIncorrectSignIn);
    }
    PV_RETURN_IF_ERROR(audit_for_user(*conn, user.id, audit_action::kLogin));
  }
  logging::info(logging::kTargetAuth, "administrator signed in", {{"user_id", user.id}});
  auth::Session session;
  session.token = std::move(token);
  session.user_id = user.id;
  session.username = user.username;
  session.role = user.role;
  session.must_change_password = user.must_change_password;
  // The idle clock starts at sign-in.
  session.last_activity = auth::session_now();
  // The map gets its own copy; the one returned to the caller does not follow later changes.
  state.sessions.lock()->emplace(session.token, session);
  return session;
}

Result<bool> logout(AppState& state, std::string_view session_token) {
  // A pending password change does not block signing out.
  PV_ASSIGN_OR_RETURN(auth::Session session,
                      auth::require_session(state, session_token, {.touch = false, .allow_pending_change = true}));
  {
    auto conn = state.db_conn.lock();
    PV_RETURN_IF_ERROR(audit_for_user(*conn, session.user_id, audit_action::kLogout));
  }
  state.sessions.lock()->erase(session.token);
  logging::info(logging::kTargetCommands, "administrator signed out", {{"user_id", session.user_id}});
  return true;
}

// Does not count as activity, so asking for the session repeatedly cannot keep it from going idle.
// It also answers while a password change is pending, which lets the caller learn of that state.
Result<auth::Session> current_session(AppState& state, std::string_view session_token) {
  return auth::require_session(state, session_token, {.touch = false, .allow_pending_change = true});
}

Result<bool> session_touch(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {.touch = true, .allow_pending_change = true}));
  return true;
}

// Runs the cheap checks on the typed text first, then verifies and hashes without the database
// lock, and writes only if the stored hash is still the one verified. A pending change must be
// allowed here, or it could never be completed.
Result<auth::Session> change_password(AppState& state, std::string_view session_token,
                                      std::string_view current_password, std::string_view new_password) {
  PV_ASSIGN_OR_RETURN(auth::Session session,
                      auth::require_session(state, session_token, {.touch = true, .allow_pending_change = true}));
  if (character_count(new_password) < kMinPasswordCharacters)
    return new_app_error("Use at least 8 characters for the new password.");
  if (new_password == current_password)
    return new_app_error("Choose a password that is different from the current one.");
  std::string stored_hash;
  {
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(stored_hash,
                        db::query_text(*conn, "SELECT password_hash FROM app_users WHERE id = ?1", session.user_id));
  }
  // Both Argon2 runs happen outside the database lock.
  if (!auth::verify_password(stored_hash, current_password)) return new_app_error("The current password is incorrect.");
  PV_ASSIGN_OR_RETURN(std::string new_hash, secure_storage::hash_password(new_password));
  {
    auto conn = state.db_conn.lock();
    // The new hash and its audit row stand or fall together, so a failed
    // audit never leaves a changed password behind a "failed" reply.
    PV_ASSIGN_OR_RETURN(db::Transaction transaction, db::Transaction::begin(*conn));
    // Matching the verified hash keeps a change made by another session in
    // the meantime from being overwritten unseen.
    PV_RETURN_IF_ERROR(conn->execute(
        "UPDATE app_users SET password_hash = ?1, must_change_password = 0, updated_at = ?2 "
        "WHERE id = ?3 AND password_hash = ?4",
        new_hash, util::now_rfc3339(), session.user_id, stored_hash));
    // No row matched, so the hash is no longer the one verified above. The return comes before
    // commit, and no audit row is written.
    if (conn->changes() == 0) return new_app_error("The current password is incorrect.");
    PV_RETURN_IF_ERROR(audit_for_user(*conn, session.user_id, audit_action::kPasswordChange));
    PV_RETURN_IF_ERROR(transaction.commit());
  }
  logging::info(logging::kTargetAuth, "password changed", {{"user_id", session.user_id}});
  // Runs after the commit, so a failed change leaves the file, and the password in it, in place.
  remove_one_time_password_file(state);
  auto sessions = state.sessions.lock();
  // Looked up again because the session may have ended while the hashes were computed. The caller
  // then gets the ended-session error, but the new password stands.
  auto it = sessions->find(session.token);
  if (it == sessions->end()) return new_app_error(auth::kSessionEndedText);
  // Set in the map, because `session` is just a copy and later requests are checked against the
  // stored one.
  it->second.must_change_password = false;
  return auth::Session(it->second);
}

}  // namespace palvex::commands
