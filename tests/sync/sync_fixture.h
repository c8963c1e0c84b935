// A migrated database inside a fresh AppState, and row builders for the
// tables the sync code reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "support/test_support.h"

namespace palvex::sync::testing_support {

// Gives each test a database of its own. The helpers below each take the db_conn lock for the
// length of the call, so a test that holds the lock itself lets go of it first, usually by closing
// an inner block.
class SyncDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::open_database(dir_.path() / "palvex.db");
    ASSERT_TRUE(conn.ok()) << conn.error().detail;
    // Migrations run before the connection moves into the state, so nothing that reads through
    // state_ meets a database without its tables.
    ASSERT_TRUE(db::run_migrations(*conn).ok());
    state_ = std::make_shared<AppState>();
    state_->data_dir = dir_.path();
    state_->data_key.fill(7);
    *state_->db_conn.lock() = std::move(*conn);
  }

  // A fatal assertion ends only this helper, not the calling test, which runs on with the failure
  // recorded. The same holds for the row builders below.
  void exec(const std::string& sql) {
    auto conn = state_->db_conn.lock();
    const Status status = conn->exec_script(sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.error().detail;
  }

  // A failed query gives -1, which no COUNT can return, so the caller's comparison fails as well.
  int64_t count(const std::string& sql) {
    auto conn = state_->db_conn.lock();
    auto value = db::query_scalar_integer(*conn, sql);
    EXPECT_TRUE(value.ok()) << sql;
    return value.value_or(-1);
  }

  std::string text(const std::string& sql) {
    auto conn = state_->db_conn.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt.ok()) return "<error>";
    auto has_row = stmt->step();
    if (!has_row.ok() || !*has_row) return "<none>";
    return stmt->is_null(0) ? "<null>" : stmt->column_text(0);
  }

  void add_device(int64_t id, bool active, const std::string& connection_status, const std::string& ip = "") {
    auto conn = state_->db_conn.lock();
    const Status status = conn->execute(
        "INSERT INTO devices (id, device_uuid, name, ip_address, username, is_active, connection_status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'admin', ?5, ?6, 'now', 'now')",
        id, "dev-uuid-" + std::to_string(id), "Door " + std::to_string(id),
        ip.empty() ? "127.0.0." + std::to_string(id + 10) : ip, active ? 1 : 0, connection_status);
    ASSERT_TRUE(status.ok()) << status.error().detail;
  }

  // A recorded visit and, as recording writes it, its "cloud_attendance" item.
  void add_visit(const std::string& uuid, const std::string& cloud_status = "pending", bool with_item = true,
                 std::optional<int64_t> device_id = std::nullopt) {
    auto conn = state_->db_conn.lock();
    const Status status = conn->execute(
        "INSERT INTO attendance_events (event_uuid, palvex_user_id, device_id, event_type, access_result, "
        "device_event_time, received_at, cloud_sync_status, created_at) "
        "VALUES (?1, 42, ?2, 'check_in', 'granted', '2026-01-05T10:00:00+04:00', 'now', ?3, 'now')",
        uuid, device_id, cloud_status);
    ASSERT_TRUE(status.ok()) << status.error().detail;
    // Leaving the item out gives a visit that only its own cloud_sync_status marks as unsent.
    if (with_item) {
      ASSERT_TRUE(db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance_event", uuid, "{}").ok());
    }
  }

  // Writes the event row alone; unlike add_visit it queues nothing.
  void add_device_event(const std::string& uuid, const std::string& cloud_status = "pending") {
    auto conn = state_->db_conn.lock();
    const Status status = conn->execute(
        "INSERT INTO device_events (event_uuid, event_type, event_time, payload_json, cloud_sync_status, created_at) "
        "VALUES (?1, 'AccessControllerEvent', '2026-01-05T10:00:00+04:00', '{\"major\":5}', ?2, 'now')",
        uuid, cloud_status);
    ASSERT_TRUE(status.ok()) << status.error().detail;
  }

  // The member is active, allowed in and not deleted. No push is queued; add_push_item does that
  // separately.
  void add_member(int64_t palvex_user_id, const std::string& name, const std::string& cloud_status = "pending") {
    auto conn = state_->db_conn.lock();
    const Status status = conn->execute(
        "INSERT INTO members (palvex_user_id, name, account_status, access_allowed, deleted, cloud_sync_status, "
        "created_at, updated_at) VALUES (?1, ?2, 'active', 1, 0, ?3, 'now', 'now')",
        palvex_user_id, name, cloud_status);
    ASSERT_TRUE(status.ok()) << status.error().detail;
  }

  void add_push_item(const std::string& entity_id, const std::string& status = "pending") {
    auto conn = state_->db_conn.lock();
    ASSERT_TRUE(db::enqueue_sync_item(*conn, db::kQueueHikvisionMember, "member_push", entity_id, "{}").ok());
    // The item is queued first and moved to the wanted status afterwards. The update matches on
    // entity_id, so a second item with the same id would change too.
    if (status != "pending") {
      ASSERT_TRUE(conn->execute("UPDATE sync_queue SET status = ?1 WHERE queue_type = 'hikvision_member' AND "
                                "entity_id = ?2", status, entity_id).ok());
    }
  }

  // Declared before state_ and therefore destroyed after it: the fixture gives up its hold on the
  // open database before the directory object goes.
  palvex::testing::TempDir dir_;
  SharedState state_;
};

}  // namespace palvex::sync::testing_support
