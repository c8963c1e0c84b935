#include "sync/sync_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/fake_cloud.h"
#include "secure_storage/secrets_table.h"
#include "sync/cloud_pass.h"
#include "sync/service_request.h"
#include "sync/sync_fixture.h"
#include "sync/sync_loop.h"

namespace palvex::sync {
namespace {

using fakes::FakeCloud;

TEST(FinalSyncStatus, StateFollowsTheStepTexts) {
  struct Case {
    StepTexts texts;
    int64_t pending;
    std::string state;
    std::string internet;
  };
  const std::vector<Case> cases = {
      {{"not_configured", "not_configured", "not_configured"}, 0, "success", "unknown"},
      {{"not_configured", "not_configured", "not_configured"}, 3, "warning", "unknown"},
      {{"offline", "error", "offline"}, 0, "offline", "offline"},
      {{"not_configured", "online", "offline"}, 0, "offline", "offline"},
      {{"unauthorized", "online", "synced"}, 0, "warning", "online"},
      {{"error", "online", "synced"}, 0, "error", "online"},
      {{"online", "error", "synced"}, 5, "error", "online"},
      {{"online", "warning", "synced"}, 0, "warning", "online"},
      {{"offline", "online", "synced"}, 0, "success", "online"},
      {{"online", "online", "pending"}, 2, "warning", "online"},
  };
  for (const auto& c : cases) {
    const SyncStatus status = final_sync_status(SyncStatus{}, c.texts, c.pending, std::nullopt);
    const std::string label = c.texts.member + "/" + c.texts.terminal + "/" + c.texts.cloud;
    EXPECT_EQ(status.state, c.state) << label;
    EXPECT_EQ(status.internet, c.internet) << label;
    EXPECT_EQ(status.offline_mode, c.internet == "offline") << label;
    EXPECT_EQ(status.palvex_api, c.texts.member);
    EXPECT_EQ(status.hikvision, c.texts.terminal);
    EXPECT_EQ(status.attendance_cloud, c.texts.cloud);
    EXPECT_EQ(status.cloud_sync, c.texts.cloud);
    EXPECT_EQ(status.pending_count, c.pending);
  }
  const StepTexts quiet{"online", "online", "synced"};
  EXPECT_EQ(final_sync_status(SyncStatus{}, quiet, 0, std::string()).last_error, std::nullopt);
  EXPECT_EQ(final_sync_status(SyncStatus{}, quiet, 0, std::string("boom")).last_error, "boom");
}

class SyncCycleTest : public testing_support::SyncDbTest {
 protected:
  void SetUp() override {
    SyncDbTest::SetUp();
    saved_limits_ = service_limits();
    ServiceLimits limits;
    limits.total_timeout = std::chrono::milliseconds(1500);
    limits.connect_timeout = std::chrono::milliseconds(1000);
    set_service_limits(limits);
    // Nothing leaves this machine: the fallback cloud is a closed loopback
    // port, and no member-service token is stored.
    int closed;
    {
      FakeCloud gone;
      closed = gone.port();
    }
    set_fallback_cloud_url("http://127.0.0.1:" + std::to_string(closed));
  }
  void TearDown() override { set_service_limits(saved_limits_); }

  void configure_cloud(const std::string& url) {
    auto conn = state_->db_conn.lock();
    ASSERT_TRUE(db::write_setting(*conn, "cloud_api_url", url).ok());
    ASSERT_TRUE(db::write_setting(*conn, "installation_uuid", "inst-1").ok());
    ASSERT_TRUE(secure_storage::save_secret(*conn, state_->data_key, "cloud_token", "tok").ok());
  }

  SyncStatus slot() { return clone_sync_status(*state_->status_slot.lock()); }

  ServiceLimits saved_limits_;
};

TEST(SyncInterval, IsClampedWithSixtySecondsAsDefault) {
  palvex::testing::TempDir dir;
  auto conn = db::Connection::open(dir.path() / "s.db");
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec_script("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                                "updated_at TEXT NOT NULL)")
                  .ok());
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {"5", 15}, {"15", 15}, {"100000", 86'400}, {"300", 300}, {std::nullopt, 60}, {"", 60}, {"abc", 60},
      {" 90", 60}};
  for (const auto& [value, expected] : cases) {
    ASSERT_TRUE(conn->exec_script("DELETE FROM settings").ok());
    if (value) ASSERT_TRUE(db::write_setting(*conn, "palvex_sync_interval_secs", *value).ok());
    EXPECT_EQ(sync_interval(*conn).count(), expected) << value.value_or("<missing>");
  }
}

TEST_F(SyncCycleTest, NothingConfiguredGivesSuccessOrWarning) {
  const sync::PageEvents app;
  run_sync_cycle(app, state_);
  SyncStatus status = slot();
  EXPECT_EQ(status.state, "success");
  EXPECT_EQ(status.internet, "unknown");
  EXPECT_EQ(status.palvex_api, "not_configured");
  EXPECT_EQ(status.hikvision, "not_configured");
  EXPECT_EQ(status.attendance_cloud, "not_configured");
  EXPECT_FALSE(status.offline_mode);
  EXPECT_EQ(status.last_error, std::nullopt);

  add_visit("waiting");
  run_sync_cycle(app, state_);
  status = slot();
  EXPECT_EQ(status.state, "warning");
  EXPECT_EQ(status.pending_count, 1);
}

TEST_F(SyncCycleTest, CycleUploadsAndReportsTheCloud) {
  FakeCloud cloud;
  configure_cloud(cloud.base_url());
  add_visit("v1");
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('last_sync_error', 'stale', 'now')");
  run_sync_cycle(sync::PageEvents(), state_);
  const SyncStatus status = slot();
  EXPECT_EQ(status.state, "success");
  EXPECT_EQ(status.internet, "online");
  EXPECT_EQ(status.attendance_cloud, "synced");
  EXPECT_EQ(status.cloud_sync, "synced");
  EXPECT_EQ(status.pending_count, 0);
  EXPECT_TRUE(status.last_cloud_sync_at.has_value());
  EXPECT_EQ(status.last_error, std::nullopt);  // cleared to "" by the pass, shown as null
  EXPECT_EQ(cloud.created_counts().count("v1"), 1u);
}

TEST_F(SyncCycleTest, RefusedTokenShowsAsSuch) {
  FakeCloud cloud;
  configure_cloud(cloud.base_url());
  add_visit("v1");
  cloud.set_fault(fakes::CloudEndpoint::Attendance, fakes::CloudFault::Unauthorized);
  run_sync_cycle(sync::PageEvents(), state_);
  const SyncStatus status = slot();
  EXPECT_EQ(status.attendance_cloud, "error");
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.last_error, "The service rejected the token.");
}

TEST_F(SyncCycleTest, UnreachableCloudMeansOffline) {
  int closed;
  {
    FakeCloud gone;
    closed = gone.port();
  }
  configure_cloud("http://127.0.0.1:" + std::to_string(closed));
  run_sync_cycle(sync::PageEvents(), state_);
  const SyncStatus status = slot();
  EXPECT_EQ(status.state, "offline");
  EXPECT_EQ(status.internet, "offline");
  EXPECT_TRUE(status.offline_mode);
  EXPECT_EQ(status.last_error, std::string(kCloudUnreachableMessage));
}

TEST_F(SyncCycleTest, DevicePollPassSkipsWhileACycleHoldsTheLock) {
  FakeCloud cloud;
  configure_cloud(cloud.base_url());
  {
    std::lock_guard cycle(state_->sync_cycle_lock);
    EXPECT_FALSE(device_poll_pass(state_));
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(device_poll_pass(state_));
  EXPECT_FALSE(cloud.requests().empty());
  // A pass never touches the status slot.
  EXPECT_EQ(slot().state, "");
}

TEST_F(SyncCycleTest, CycleWaitsForTheLockAndWritesTheSlotOnlyThen) {
  std::atomic<bool> done{false};
  std::unique_lock held(state_->sync_cycle_lock);
  std::thread cycle([&] {
    run_sync_cycle(sync::PageEvents(), state_);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(slot().state, "");
  held.unlock();
  cycle.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(slot().state, "success");
}

// A cycle running on another thread holds the database lock only for short
// units of work: while the cloud is answering, the database stays free.
TEST_F(SyncCycleTest, DatabaseLockIsFreeWhileTheCloudIsContacted) {
  FakeCloud cloud;
  configure_cloud(cloud.base_url());
  add_visit("v1");
  std::atomic<int> free_during_requests{0};
  for (auto endpoint : {fakes::CloudEndpoint::Health, fakes::CloudEndpoint::Attendance,
                        fakes::CloudEndpoint::Heartbeat}) {
    cloud.set_before_reply(endpoint, [&] {
      if (state_->db_conn.try_lock()) ++free_during_requests;
    });
  }
  run_sync_cycle(sync::PageEvents(), state_);
  EXPECT_EQ(free_during_requests.load(), 3);
}

}  // namespace
}  // namespace palvex::sync
