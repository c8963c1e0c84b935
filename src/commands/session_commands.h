// Sign-in, sign-out, the session's own commands and the password change.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "auth/session.h"
#include "util/result.h"

namespace palvex::commands {

// Signs an administrator in: the name matches without regard to case and
// surrounding blanks, the password exactly as typed. Audits the attempt.
Result<auth::Session> login(AppState& state, std::string_view username, std::string_view password);
// Audits the sign-out, then ends the session; a failed audit keeps it.
Result<bool> logout(AppState& state, std::string_view session_token);
Result<auth::Session> current_session(AppState& state, std::string_view session_token);
// Counts as activity: refreshes the idle clock.
Result<bool> session_touch(AppState& state, std::string_view session_token);
// Replaces the password (stored hash and audit row in one transaction),
// clears the caller's pending-change flag and removes the one-time password
// file of the first start when it is still there.
Result<auth::Session> change_password(AppState& state, std::string_view session_token,
                                      std::string_view current_password, std::string_view new_password);

// The session's reply object: token, user_id, username, role,
// must_change_password (the activity instant is never written).
nlohmann::ordered_json session_json(const auth::Session& session);

}  // namespace palvex::commands
