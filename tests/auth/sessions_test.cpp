/*
 * Tests how require_session treats idle time, blank and unknown tokens and a pending password
 * change, and that its reply is a copy. Each test works on one session in a fake desk, and the
 * session clock reads now_, so time passes only by assignment. An idle lock removes the session,
 * so start_session has to run again before more checks can succeed.
 */
#include "auth/sessions.h"

#include <gtest/gtest.h>

#include "fakes/command_desk.h"

namespace palvex::auth {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// A session table with one session whose last activity is t0, and a clock
// the test moves by hand.
class SessionGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ through this at every call, so a test moves time just by assigning to
    // it.
    set_session_clock([this] { return now_; });
    start_session();
  }
  // Takes out the clock while the fixture it points to still exists.
  void TearDown() override { set_session_clock({}); }

  // One session, last active at t0, alone in the table.
  void start_session() {
    Session session;
    session.token = kToken;
    session.user_id = 7;
    session.username = "palvex";
    session.role = "admin";
    session.last_activity = t0_;
    auto sessions = desk_.state()->sessions.lock();
    // emplace keeps an entry that is already there, so without clearing, an earlier session with
    // its later activity time would stay.
    sessions->clear();
    sessions->emplace(kToken, session);
  }

  Result<Session> check(SessionGate gate = {}, std::string_view token = kToken) {
    return require_session(*desk_.state(), token, gate);
  }
  // at() throws when the token is missing, so the session must still be in the table.
  void set_must_change(bool value) { desk_.state()->sessions.lock()->at(kToken).must_change_password = value; }

  static constexpr const char* kToken = "3f0e7b8e-4c53-4a8e-9d51-6a1b2c3d4e5f";
  fakes::CommandDesk desk_;
  Clock::time_point t0_ = Clock::time_point() + std::chrono::hours(1000);
  // Initialised from t0_, so it has to stay declared after it.
  Clock::time_point now_ = t0_;
};

TEST_F(SessionGateTest, IdleLockAtExactlyTheLimitPassesJustPastItLocks) {
  struct Case {
    std::string setting;
    nanoseconds idle;
    bool passes;
  };
  // Limits are tried exactly and one nanosecond beyond. Zero and negative settings do not lock
  // even after ten years. The largest 64-bit number of minutes does not fit into 64-bit
  // nanoseconds, so its row would catch a conversion that wraps; 100000000 minutes, about 190
  // years, still fits and has to lock.
  const Case cases[] = {
      {"15", minutes(15), true},
      {"15", minutes(15) + nanoseconds(1), false},
      {"1", minutes(1), true},
      {"1", minutes(1) + nanoseconds(1), false},
      {"0", std::chrono::hours(24 * 365 * 10), true},
      {"-5", std::chrono::hours(24 * 365 * 10), true},
      {"", minutes(15), true},  // unreadable: 15 minutes
      {"abc", minutes(15) + nanoseconds(1), false},
      {"9223372036854775807", std::chrono::hours(24 * 365 * 100), true},
      {"100000000", minutes(100000000) + nanoseconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("auto_lock_minutes=" + c.setting);
    start_session();
    desk_.set_setting("auto_lock_minutes", c.setting);
    now_ = t0_ + c.idle;
    auto result = check();
    EXPECT_EQ(result.ok(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(result.error().message, kIdleLockText);
      EXPECT_TRUE(result.error().detail.empty());
      // The locked session is gone: the next call finds nothing.
      EXPECT_EQ(check().error().message, kSessionEndedText);
    }
  }
}

TEST_F(SessionGateTest, OnlyTouchingChecksKeepTheSessionAlive) {
  desk_.set_setting("auto_lock_minutes", "15");
  now_ = t0_ + minutes(10);
  ASSERT_TRUE(check({.touch = false}).ok());
  now_ = t0_ + minutes(20);  // 20 minutes after the last touch: locked
  EXPECT_EQ(check({.touch = false}).error().message, kIdleLockText);

  // The lock just tested removed the session, so the second half needs a new one, active at t0
  // again.
  start_session();
  now_ = t0_ + minutes(10);
  ASSERT_TRUE(check({.touch = true}).ok());
  // This is 24 minutes after t0, beyond the limit of 15, so the check passes only if the touch at
  // minute 10 was recorded.
  now_ = t0_ + minutes(24);  // 14 minutes after the touch
  EXPECT_TRUE(check({.touch = false}).ok());
  // A touch cannot revive a session that already idled out.
  now_ = t0_ + minutes(40);
  EXPECT_EQ(check({.touch = true}).error().message, kIdleLockText);
}

TEST_F(SessionGateTest, BlankAndUnknownTokens) {
  EXPECT_EQ(check({}, "").error().message, kSignInText);
  EXPECT_EQ(check({}, " \t\n").error().message, kSignInText);
  EXPECT_EQ(check({}, "no-such-token").error().message, kSessionEndedText);
  // Surrounding blanks pass the blank test but are not trimmed for the lookup.
  EXPECT_EQ(check({}, std::string(" ") + kToken + " ").error().message, kSessionEndedText);
  auto ok = check();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->user_id, 7);
}

TEST_F(SessionGateTest, PendingPasswordChangeLetsOnlyAllowedCommandsThrough) {
  set_must_change(true);
  auto refused = check({.touch = true, .allow_pending_change = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kChangePasswordFirstText);
  EXPECT_TRUE(refused.error().detail.empty());
  // The refusal left the session in the table: the same token passes as soon as the gate allows a
  // pending change.
  EXPECT_TRUE(check({.touch = false, .allow_pending_change = true}).ok());
  set_must_change(false);
  EXPECT_TRUE(check({.touch = true, .allow_pending_change = false}).ok());
}

TEST_F(SessionGateTest, RepliesAreCopiesNotViewsOfTheTable) {
  auto copy = check();
  ASSERT_TRUE(copy.ok());
  // Alters the table's entry after the reply was taken; a reply that referred to the entry would
  // now show the new name.
  desk_.state()->sessions.lock()->at(kToken).username = "renamed";
  EXPECT_EQ(copy->username, "palvex");
}

}  // namespace
}  // namespace palvex::auth
