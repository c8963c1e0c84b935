// The session gate of the commands, the idle lock and the session table.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "auth/session.h"
#include "util/result.h"

namespace palvex::auth {

inline constexpr std::string_view kSignInText = "Sign in to continue.";
inline constexpr std::string_view kSessionEndedText = "Your session has ended. Sign in again.";
inline constexpr std::string_view kIdleLockText = "The screen was locked after a period of inactivity.";
inline constexpr std::string_view kChangePasswordFirstText = "Change your password before you continue.";

// What a command's session check applies.
struct SessionGate {
  bool touch = false;                 // refresh the idle clock (commands that count as activity)
  bool allow_pending_change = false;  // may run while a password change is pending
};

// The monotonic clock that idle time is measured on (it does not advance
// while the computer sleeps). Tests put their own in; an empty function
// puts the real clock back.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;
void set_session_clock(SessionClock clock);
std::chrono::steady_clock::time_point session_now();

// The gate of every signed-in command: refuses a blank, unknown or idled-out
// token (an idled-out session is removed), refreshes the idle clock when the
// gate touches, and refuses a pending password change unless allowed.
// Returns a copy of the session. Takes the database lock to read
// auto_lock_minutes, releases it, then takes the session-table lock.
Result<Session> require_session(AppState& state, std::string_view token, SessionGate gate);

}  // namespace palvex::auth
