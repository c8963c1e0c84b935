// A save that shortens the retention answers before its purge has run, the
// page's commands answer while the purge runs, and every purge asked for
// (by saves and by sync cycles) runs one at a time on the purge thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/command_desk.h"
#include "platform/command_thread.h"
#include "sync/purge_requests.h"
#include "support/test_support.h"
#include "sync/sync_cycle.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only a guard against a hang of the code under test, never a measurement.
constexpr std::chrono::seconds kHangGuard{60};

// A purge body that stops at its start until released, then purges,
// counting how many runs are inside at once.
class HeldPurges {
 public:
  sync::PurgeBody body() {
    return [this](AppState& state) {
      {
        std::unique_lock lock(mutex_);
        ++entered_;
        max_inside_ = std::max(max_inside_, ++inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      sync::run_retention_purge(state);
      std::lock_guard lock(mutex_);
      --inside_;
      ++finished_;
      changed_.notify_all();
    };
  }
  bool wait_entered(int runs) { return wait([&] { return entered_ >= runs; }); }
  bool wait_finished(int runs) { return wait([&] { return finished_ >= runs; }); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int max_inside() {
    std::lock_guard lock(mutex_);
    return max_inside_;
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, pred);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int inside_ = 0;
  int max_inside_ = 0;
  int finished_ = 0;
  bool released_ = false;
};

json full_input(int retention_days) {
  return {{"palvex_base_url", ""},          {"palvex_sync_interval_secs", 60}, {"cloud_api_url", ""},
          {"installation_uuid", "uuid-1"},  {"installation_name", "Reception"}, {"duplicate_window_secs", 2},
          {"attendance_mode", "toggle"},    {"attendance_retention_days", retention_days},
          {"auto_lock_minutes", 15},        {"minimize_to_tray", true},        {"launch_at_startup", false},
          {"setup_completed", true},        {"setup_skipped", false}};
}

class SettingsPurge : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
    ASSERT_FALSE(token_.empty());
    // Old rows the cloud holds go; one it lacks stays, as do today's.
    desk_.exec(
        "INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
        "cloud_sync_status, created_at) VALUES "
        "('old-synced', 'check_in', 'allowed', '2020-01-01T08:00:00+00:00', 'x', 'synced', 'x'), "
        "('old-synced-2', 'check_out', 'allowed', '2020-01-02T08:00:00+00:00', 'x', 'synced', 'x'), "
        "('old-pending', 'check_in', 'allowed', '2020-01-01T09:00:00+00:00', 'x', 'pending', 'x'), "
        "('today', 'check_in', 'allowed', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 'x', 'synced', 'x')");
    desk_.exec(
        "INSERT INTO device_events(event_uuid, event_type, event_time, cloud_sync_status, created_at) VALUES "
        "('raw-old-synced', 'access', '2020-01-01T08:00:00+00:00', 'synced', 'x'), "
        "('raw-old-pending', 'access', '2020-01-01T09:00:00+00:00', 'pending', 'x')");
  }
  void TearDown() override {
    if (!worker_.joinable()) return;
    stop_ = true;
    {
      std::lock_guard lock(desk_.state()->purge_control.mutex);
      desk_.state()->purge_control.wake.notify_all();
    }
    worker_.join();
  }
  // The purge thread as start-up runs it, with `body` for its purges.
  void start_purge_thread(sync::PurgeBody body) {
    desk_.state()->purge_control.served = true;
    worker_ = std::thread([this, body] { sync::purge_loop(desk_.state(), body, &stop_); });
  }
  std::string save_text(int retention_days) {
    return json{{"session_token", token_}, {"settings", full_input(retention_days)}}.dump();
  }
  std::string visits() { return desk_.query_text("SELECT group_concat(event_uuid) FROM (SELECT event_uuid FROM attendance_events ORDER BY event_uuid)"); }

  fakes::CommandDesk desk_;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Through the page's command thread, as the window posts them: the save and
// a dashboard behind it both answer while the purge is held, and once let
// go it deletes exactly the old rows the cloud holds.
TEST_F(SettingsPurge, TheSaveAndTheDashboardAnswerWhileThePurgeRuns) {
  HeldPurges purges;
  start_purge_thread(purges.body());
  platform::CommandThread commands;
  std::promise<std::string> saved;
  std::promise<std::string> dashboard;
  const std::string save_args = save_text(1);
  const std::string dashboard_args = json{{"session_token", token_}}.dump();
  commands.post([&] { saved.set_value(desk_.call("save_settings", save_args).text); });
  commands.post([&] { dashboard.set_value(desk_.call("get_dashboard", dashboard_args).text); });
  auto saved_reply = saved.get_future();
  auto dashboard_reply = dashboard.get_future();
  ASSERT_EQ(saved_reply.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(dashboard_reply.wait_for(kHangGuard), std::future_status::ready);
  const ordered_json save = ordered_json::parse(saved_reply.get());
  EXPECT_EQ(save["ok"], true) << save.dump();
  EXPECT_EQ(save["data"]["attendance_retention_days"], 1);
  EXPECT_TRUE(dashboard_reply.get().starts_with("{\"ok\":true"));
  // Both answered before the purge could delete a row.
  EXPECT_EQ(visits(), "old-pending,old-synced,old-synced-2,today");
  EXPECT_EQ(desk_.query_text("SELECT value FROM settings WHERE key = 'attendance_retention_days'"), "1");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'settings_change'"), 1);

  ASSERT_TRUE(purges.wait_entered(1));
  purges.release();
  ASSERT_TRUE(purges.wait_finished(1));
  EXPECT_EQ(visits(), "old-pending,today");
  EXPECT_EQ(desk_.query_text("SELECT group_concat(event_uuid) FROM device_events"), "raw-old-pending");
}

// A save, a sync cycle and another save ask while a purge runs: none runs
// beside it, the cycle does not wait for it, and the three requests make one
// purge after it.
TEST_F(SettingsPurge, PurgesAskedForWhileOneRunsFollowItOneAtATime) {
  HeldPurges purges;
  start_purge_thread(purges.body());
  ASSERT_EQ(desk_.envelope("save_settings", save_text(30))["ok"], true);
  ASSERT_TRUE(purges.wait_entered(1));

  ASSERT_EQ(desk_.envelope("save_settings", save_text(1))["ok"], true);
  sync::run_sync_cycle({}, desk_.state());
  sync::request_purge(*desk_.state());
  EXPECT_EQ(purges.entered(), 1);
  EXPECT_EQ(visits(), "old-pending,old-synced,old-synced-2,today");

  purges.release();
  ASSERT_TRUE(purges.wait_finished(2));
  EXPECT_EQ(purges.max_inside(), 1);
  EXPECT_EQ(purges.entered(), 2);
  EXPECT_EQ(visits(), "old-pending,today");
}

// Without a purge thread (one that could not be started) the asker runs the
// purge itself, so a save still removes what the retention drops.
TEST_F(SettingsPurge, WithoutAPurgeThreadTheAskerRunsIt) {
  ASSERT_EQ(desk_.envelope("save_settings", save_text(1))["ok"], true);
  EXPECT_EQ(visits(), "old-pending,today");
}

// A purge that ends in an exception is logged and does not keep the thread
// from the next request: the next save's purge still runs.
TEST_F(SettingsPurge, APurgeThatThrowsLeavesTheNextOneServed) {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  int finished = 0;
  start_purge_thread([&](AppState& state) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = runs++ == 0;
    }
    if (!first) sync::run_retention_purge(state);
    {
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    }
    if (first) throw std::runtime_error("purge broke");
  });
  const auto wait_finished = [&](int wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHangGuard, [&] { return finished >= wanted; });
  };
  testing::LogCapture logs;
  ASSERT_EQ(desk_.envelope("save_settings", save_text(1))["ok"], true);
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ(visits(), "old-pending,old-synced,old-synced-2,today");

  ASSERT_EQ(desk_.envelope("save_settings", save_text(1))["ok"], true);
  ASSERT_TRUE(wait_finished(2));
  EXPECT_EQ(visits(), "old-pending,today");
  EXPECT_TRUE(logs.contains("attendance retention purge skipped"));
}

}  // namespace
}  // namespace palvex::commands
