#include "auth/sessions.h"

#include <algorithm>
#include <mutex>

#include "db/store.h"
#include "util/text.h"

namespace palvex::auth {
namespace {

constexpr int64_t kDefaultAutoLockMinutes = 15;
// Longer lock times are the same as this one (about 190 years); the cap keeps
// the limit within the clock's nanosecond range.
constexpr int64_t kLongestAutoLockMinutes = 100'000'000;

std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

SessionClock& clock_slot() {
  static SessionClock clock;
  return clock;
}

}  // namespace

void set_session_clock(SessionClock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex());
  clock_slot() = std::move(clock);
}

std::chrono::steady_clock::time_point session_now() {
  std::lock_guard<std::mutex> lock(clock_mutex());
  return clock_slot() ? clock_slot()() : std::chrono::steady_clock::now();
}

Result<Session> require_session(AppState& state, std::string_view token, SessionGate gate) {
  int64_t auto_lock_minutes;
  {
    auto conn = state.db_conn.lock();
    auto_lock_minutes = db::read_int_setting(*conn, "auto_lock_minutes", kDefaultAutoLockMinutes);
  }
  const auto now = session_now();
  auto sessions = state.sessions.lock();
  // The trimmed form decides only whether a token was given at all; the
  // lookup uses the token exactly as sent.
  if (util::trim_unicode(token).empty()) return new_app_error(kSignInText);
  auto it = sessions->find(std::string(token));
  if (it == sessions->end()) return new_app_error(kSessionEndedText);
  Session& session = it->second;
  // Exactly the lock time still passes; 0 or less never locks.
  if (auto_lock_minutes > 0) {
    const auto limit = std::chrono::minutes(std::min(auto_lock_minutes, kLongestAutoLockMinutes));
    if (now - session.last_activity > limit) {
      sessions->erase(it);
      return new_app_error(kIdleLockText);
    }
  }
  if (gate.touch) session.last_activity = now;
  if (session.must_change_password && !gate.allow_pending_change) return new_app_error(kChangePasswordFirstText);
  return Session(session);
}

}  // namespace palvex::auth
