/*
 * Checks how the sync status is derived from database rows, turned into JSON, and stored and read
 * back. The database tests fill tables through the fixture's row builders and then call
 * count_pending or sync_status_snapshot; the JSON test needs no database. The stored status lives
 * in the state's status_slot, separate from the snapshot, which is computed from the tables.
 */
#include "sync/sync_status.h"

#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace palvex::sync {
namespace {

using testing_support::SyncDbTest;

class SyncStatusTest : public SyncDbTest {};

// First part: ten visits with ten items count once as 10, and the pending and failed pushes add 2,
// while the finished one adds nothing. That makes 12.
TEST_F(SyncStatusTest, PendingCountTakesTheLargerOfVisitsAndUploadItemsPlusPushes) {
  for (int i = 0; i < 10; ++i) add_visit("v" + std::to_string(i));
  add_push_item("push-1");
  add_push_item("push-2", "error");
  add_push_item("push-3", "done");
  {
    // The guard lives in its own block because add_visit below takes the same lock.
    auto conn = state_->db_conn.lock();
    EXPECT_EQ(count_pending(*conn).value_or(-1), 12);
  }
  // Visits without items, and synced visits whose items are still open.
  add_visit("extra-1", "pending", false);
  add_visit("extra-2", "error", false);
  // Twelve visits less three synced leaves 9, fewer than the 10 items still open, so the items now
  // decide the total. A visit in "error" still counts as unsent.
  exec("UPDATE attendance_events SET cloud_sync_status = 'synced' WHERE event_uuid IN ('v0', 'v1', 'v2')");
  auto conn = state_->db_conn.lock();
  EXPECT_EQ(count_pending(*conn).value_or(-1), 2 + 10);  // max(9 visits, 10 items) + 2 pushes
}

TEST_F(SyncStatusTest, SnapshotDerivesTerminalsFromActiveDevices) {
  struct Case {
    std::vector<std::pair<bool, std::string>> devices;  // active, connection_status
    std::string expected;
  };
  // Inactive rows are ignored, so a lone inactive online device reads as not configured and an
  // inactive offline one does not spoil "online". With no active device online, "unknown" counts
  // the same as "offline".
  const std::vector<Case> cases = {
      {{}, "not_configured"},
      {{{false, "online"}}, "not_configured"},
      {{{true, "online"}, {true, "online"}, {false, "offline"}}, "online"},
      {{{true, "online"}, {true, "offline"}}, "warning"},
      {{{true, "offline"}, {true, "unknown"}}, "offline"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM devices");
    int64_t id = 1;
    for (const auto& [active, connection] : c.devices) add_device(id++, active, connection);
    const SyncStatus status = sync_status_snapshot(*state_);
    EXPECT_EQ(status.hikvision, c.expected) << c.devices.size() << " devices";
  }
}

TEST_F(SyncStatusTest, SnapshotIsIdleWithStoredTimes) {
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES "
       "('last_successful_member_sync_at', '2026-01-05T10:00:00+04:00', 'now'), ('last_sync_error', '', 'now')");
  add_visit("v1");
  const SyncStatus status = sync_status_snapshot(*state_);
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.internet, "unknown");
  EXPECT_EQ(status.palvex_api, "not_configured");
  EXPECT_EQ(status.attendance_cloud, "not_configured");
  EXPECT_EQ(status.cloud_sync, "not_configured");
  EXPECT_EQ(status.pending_count, 1);
  EXPECT_EQ(status.last_member_sync_at, "2026-01-05T10:00:00+04:00");
  // No row was stored for this time, so it is absent, whereas last_sync_error has a row with empty
  // text and comes back as an empty string.
  EXPECT_EQ(status.last_cloud_sync_at, std::nullopt);
  EXPECT_EQ(status.last_error, std::string());  // an empty text stays empty here
  EXPECT_FALSE(status.offline_mode);
}

TEST(SyncStatusJson, HasElevenKeysInDeclaredOrder) {
  // Filled by position, so reordering the struct's fields changes what these values mean. The two
  // nullopt values must appear as null rather than lose their keys.
  SyncStatus status{"success", "online", "online", "synced", "online", "synced", 3, "t1", std::nullopt,
                    std::nullopt, false};
  EXPECT_EQ(sync_status_json(status).dump(),
            R"({"state":"success","internet":"online","palvex_api":"online","attendance_cloud":"synced",)"
            R"("hikvision":"online","cloud_sync":"synced","pending_count":3,"last_member_sync_at":"t1",)"
            R"("last_cloud_sync_at":null,"last_error":null,"offline_mode":false})");
}

TEST_F(SyncStatusTest, StoredStatusIsACopy) {
  SyncStatus status = sync_status_snapshot(*state_);
  status.state = "syncing";
  store_sync_status(*state_, status);
  // Changing the local object after storing must not reach the slot, so the read below still gives
  // "syncing".
  status.state = "changed later";
  const SyncStatus read = clone_sync_status(*state_->status_slot.lock());
  EXPECT_EQ(read.state, "syncing");
  EXPECT_TRUE(emit_sync_status(sync::PageEvents(), read).ok());
}

}  // namespace
}  // namespace palvex::sync
