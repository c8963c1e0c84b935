/*
 * Exercises enqueue_sync_item, which keeps at most one open row for a queue type and entity id.
 * Enqueueing again resets a pending or error row in place, while a done row is left alone and a
 * new one is added beside it. The tests fill the queue through enqueue, force row states with
 * plain SQL and read everything back through items.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/store.h"
#include "db_fixture.h"

namespace palvex::db {
namespace {

class SyncQueue : public testing::MigratedDatabase {
 protected:
  // Reads in id order, so the item enqueued first comes first and tests can index by age. A row
  // that cannot be mapped fails the test and is left out of the result.
  std::vector<SyncQueueItem> items() {
    std::vector<SyncQueueItem> out;
    auto stmt = conn_.prepare("SELECT " + std::string(kSyncQueueColumns) + " FROM sync_queue ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    while (stmt->step().value_or(false)) {
      auto item = sync_queue_item_from_row(*stmt);
      EXPECT_TRUE(item.ok());
      if (item.ok()) out.push_back(*item);
    }
    return out;
  }

  // ASSERT_TRUE needs a void function and returns from this helper alone; the calling test carries
  // on after a failure.
  void enqueue(std::string_view queue_type, std::string_view entity_type, std::string_view entity_id,
               std::string_view payload) {
    auto status = enqueue_sync_item(conn_, queue_type, entity_type, entity_id, payload);
    ASSERT_TRUE(status.ok()) << status.error().detail;
  }
};

TEST_F(SyncQueue, NewItemIsPendingWithVersionFourUuid) {
  enqueue(kQueueCloudAttendance, "attendance", "ev-1", R"({"event_uuid":"ev-1"})");
  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  const SyncQueueItem& item = all[0];
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Upper-case hex is refused.
  EXPECT_TRUE(std::regex_match(item.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << item.uuid;
  EXPECT_EQ(item.queue_type, "cloud_attendance");
  EXPECT_EQ(item.entity_type, "attendance");
  EXPECT_EQ(item.payload_json.value_or(""), R"({"event_uuid":"ev-1"})");
  EXPECT_EQ(item.status, "pending");
  EXPECT_EQ(item.attempts, 0);
  EXPECT_FALSE(item.last_error);
  EXPECT_FALSE(item.next_retry_at);
  EXPECT_EQ(item.created_at, item.updated_at);
}

TEST_F(SyncQueue, OpenItemIsResetInPlace) {
  for (const char* open_status : {"pending", "error"}) {
    // Clears the row of the previous round, so that both open states start from an empty queue.
    exec("DELETE FROM sync_queue");
    enqueue(kQueueHikvisionMember, "member", "3:42", "old");
    // Gives each column a value that the reset must visibly clear or keep: attempts 3 has to
    // return to 0, while created_at 'first' has to survive.
    exec(std::string("UPDATE sync_queue SET status = '") + open_status +
         "', attempts = 3, last_error = 'unreachable', next_retry_at = 'later', created_at = 'first'");
    // The copy is taken before the second enqueue, so id and uuid can be compared across the
    // reset.
    const SyncQueueItem before = items().at(0);

    // The entity type plays no part in the match and is kept.
    enqueue(kQueueHikvisionMember, "other", "3:42", "new");
    auto after = items();
    ASSERT_EQ(after.size(), 1u) << open_status;
    EXPECT_EQ(after[0].id, before.id);
    EXPECT_EQ(after[0].uuid, before.uuid);
    EXPECT_EQ(after[0].entity_type, "member");
    EXPECT_EQ(after[0].created_at, "first");
    EXPECT_EQ(after[0].status, "pending");
    EXPECT_EQ(after[0].attempts, 0);
    EXPECT_EQ(after[0].payload_json.value_or(""), "new");
    EXPECT_FALSE(after[0].last_error);
    EXPECT_FALSE(after[0].next_retry_at);
  }
}

TEST_F(SyncQueue, DoneItemIsNeverReused) {
  enqueue(kQueueHikvisionMember, "member", "3:42", "first");
  exec("UPDATE sync_queue SET status = 'done'");
  // Same queue and entity id as the finished row, yet it must get a row and uuid of its own and
  // leave the old payload untouched.
  enqueue(kQueueHikvisionMember, "member", "3:42", "second");
  auto all = items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, "done");
  EXPECT_EQ(all[0].payload_json.value_or(""), "first");
  EXPECT_EQ(all[1].status, "pending");
  EXPECT_NE(all[0].uuid, all[1].uuid);
}

// The match needs both queue type and entity id: "same" in two queues gives two rows, and "other"
// adds a third.
TEST_F(SyncQueue, QueueTypesAreSeparate) {
  enqueue(kQueueCloudAttendance, "attendance", "same", "a");
  enqueue(kQueueHikvisionMember, "member", "same", "b");
  enqueue(kQueueCloudAttendance, "attendance", "other", "c");
  EXPECT_EQ(items().size(), 3u);
}

TEST_F(SyncQueue, DatabaseFailureIsAnError) {
  exec("DROP TABLE sync_queue");
  // Called directly, since the enqueue helper would fail the test on the error expected here.
  auto status = enqueue_sync_item(conn_, kQueueCloudAttendance, "attendance", "x", "{}");
  ASSERT_FALSE(status.ok());
  // SQLite's message names the missing table, so the detail must carry the database's own text.
  EXPECT_NE(status.error().detail.find("sync_queue"), std::string::npos);
}

}  // namespace
}  // namespace palvex::db
