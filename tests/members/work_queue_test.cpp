// The terminal work queue: the retry schedule of failed pushes, the batch
// limit, a push re-queued while it ran, and the device polls after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "db/store.h"
#include "fakes/fake_terminal.h"
#include "members/desk_fixture.h"
#include "sync/member_download.h"
#include "sync/member_push_job.h"
#include "sync/work_queue.h"
#include "util/time.h"

namespace palvex::sync {
namespace {

constexpr const char* kOfflineWait = "Waiting \xE2\x80\x94 device offline";

int64_t now_secs() { return util::local_now().unix_seconds; }

class WorkQueue : public testing::DeskFixture {
 protected:
  void enqueue(int64_t device_id, int64_t palvex_user_id) {
    MemberPushJob job{device_id, palvex_user_id};
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(db::enqueue_sync_item(*conn, kMemberPushQueueType, kMemberPushEntityType, member_push_entity_id(job),
                                      member_push_payload(job))
                    .ok());
  }
  void make_all_due() {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE sync_queue SET next_retry_at = NULL").ok());
  }
  std::string run() {
    auto text = run_hikvision_sync(state);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message);
    return text.ok() ? *text : "";
  }
  // Seconds from now until the item's retry time.
  int64_t retry_in(const testing::QueueRow& row) {
    if (!row.next_retry_at) return -1;
    auto at = util::timestamp_seconds(*row.next_retry_at);
    return at ? *at - now_secs() : -1;
  }
  // A terminal on the fake that accepts pushes and has no new events.
  int64_t add_fake_terminal(testing::FakeTerminal& fake, const std::string& name) {
    fake.script_push_target();
    int64_t id = add_device(name, true, fake.port());
    set_device_password(id, fake.auth().password);
    return id;
  }
  // The terminal already holds these members with access, as a finished
  // push leaves it.
  void hold_on_terminal(int64_t device_id, int64_t first, int64_t last, int access) {
    with_db([&](db::Connection& conn) {
      for (int64_t member = first; member <= last; ++member) {
        EXPECT_TRUE(conn.execute("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, "
                                 "sync_status, access_enabled, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, 'synced', ?4, 'then', 'then')",
                                 device_id, member, std::to_string(member), int64_t{access})
                        .ok());
      }
      return 0;
    });
  }
};

TEST(MemberPushRetry, DelayGrowsWithTheAttemptCount) {
  const std::pair<int64_t, int64_t> table[] = {{1, 60}, {2, 120}, {3, 300}, {4, 600}, {5, 1800}, {6, 1800}, {40, 1800}};
  for (auto [attempts, delay] : table) EXPECT_EQ(member_push_retry_delay_secs(attempts), delay) << attempts;
}

TEST_F(WorkQueue, AnOrdinaryFailureWaitsLongerEachTime) {
  add_member(5, "Eve");
  enqueue(999, 5);  // no such terminal: fails without reaching one
  const int64_t expected_delays[] = {60, 120, 300, 600, 1800, 1800};
  int64_t attempts = 0;
  for (int64_t delay : expected_delays) {
    make_all_due();
    EXPECT_EQ(run(), "not_configured");
    auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "error");
    EXPECT_EQ(rows[0].attempts, ++attempts);
    EXPECT_EQ(rows[0].last_error, "That device could not be found.");
    EXPECT_NEAR(retry_in(rows[0]), delay, 2) << "attempt " << attempts;
  }
}

TEST_F(WorkQueue, AnUnreachableTerminalKeepsTheItemPendingAndShortensTheWait) {
  add_member(5, "Eve");
  int64_t device = add_device("front", true, testing::unused_loopback_port());
  set_device_password(device, "Terminal-Pass1");
  enqueue(device, 5);
  for (int i = 1; i <= 3; ++i) {
    make_all_due();
    EXPECT_EQ(run(), "offline");
    auto row = queue_rows().at(0);
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.attempts, i);
    EXPECT_EQ(row.last_error, kOfflineWait);
    EXPECT_NEAR(retry_in(row), 30, 2);
  }
  // Then an ordinary failure: the attempts carry on, and so does the table.
  {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE devices SET encrypted_password = NULL").ok());
  }
  make_all_due();
  run();
  auto row = queue_rows().at(0);
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.attempts, 4);
  EXPECT_NEAR(retry_in(row), 600, 2);
}

TEST_F(WorkQueue, APassWorksAtMost25ItemsOldestFirst) {
  for (int64_t member = 1; member <= 30; ++member) {
    add_member(member, "M");
    enqueue(999, member);
  }
  run();
  auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].attempts, i < 25 ? 1 : 0) << "item " << i;
  run();  // the first 25 now wait; the last 5 are due
  for (const auto& row : queue_rows()) EXPECT_EQ(row.attempts, 1);
}

TEST_F(WorkQueue, ItemsNotYetDueWait) {
  add_member(5, "Eve");
  enqueue(999, 5);
  run();
  run();
  EXPECT_EQ(queue_rows().at(0).attempts, 1);
}

TEST_F(WorkQueue, ASuccessfulPushIsDone) {
  testing::FakeTerminal fake;
  add_member(5, "Eve");
  int64_t device = add_fake_terminal(fake, "front");
  enqueue(device, 5);
  EXPECT_EQ(run(), "online");
  auto row = queue_rows().at(0);
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_TRUE(sync_state("last_hikvision_sync_at").has_value());
  size_t pushes = 0;
  for (const auto& request : fake.requests_to("PUT", "/ISAPI/AccessControl/UserInfo/SetUp")) pushes += request.authenticated;
  EXPECT_EQ(pushes, 1u);
}

TEST_F(WorkQueue, APushReQueuedWhileItRanIsNotMarkedDone) {
  testing::FakeTerminal fake;
  add_member(5, "Eve");
  int64_t device = add_fake_terminal(fake, "front");
  enqueue(device, 5);
  // The member changes while its push is on the wire: the download re-queues
  // the same item (reset to pending with the new data).
  std::atomic<bool> requeue{true};
  fake.on("PUT", "/ISAPI/AccessControl/UserInfo/SetUp", [&](const testing::FakeRequest&) {
    if (requeue.exchange(false)) enqueue(device, 5);
    return testing::FakeReply::status_code(1);
  });
  run();
  auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "pending") << "the reset was overwritten";
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].next_retry_at, std::nullopt);
  // The next pass pushes the newer data and finishes the item.
  run();
  EXPECT_EQ(queue_rows().at(0).status, "done");
}

TEST_F(WorkQueue, AFailedPushReQueuedWhileItRanKeepsTheReset) {
  testing::FakeTerminal fake;
  add_member(5, "Eve");
  int64_t device = add_fake_terminal(fake, "front");
  enqueue(device, 5);
  std::atomic<bool> requeue{true};
  fake.on("*", "/ISAPI/AccessControl/UserInfo/", [&](const testing::FakeRequest&) {
    if (requeue.exchange(false)) enqueue(device, 5);
    return testing::FakeReply::status_code(4);
  });
  run();
  auto row = queue_rows().at(0);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.next_retry_at, std::nullopt);
}

TEST_F(WorkQueue, WithoutActiveTerminalsTheItemsAreStillWorked) {
  add_member(5, "Eve");
  add_device("spare", false);
  enqueue(999, 5);
  EXPECT_EQ(run(), "not_configured");
  EXPECT_EQ(queue_rows().at(0).attempts, 1);
}

TEST_F(WorkQueue, TerminalsSharingAnAddressArePolledOnce) {
  testing::FakeTerminal fake;
  add_fake_terminal(fake, "front");
  add_fake_terminal(fake, "front-again");
  EXPECT_EQ(run(), "online");
  size_t searches = fake.requests_to("POST", "/ISAPI/AccessControl/AcsEvent").size();
  fake.clear_requests();
  // One terminal alone makes the same requests as the pair did.
  {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE devices SET is_active = 0 WHERE name = 'front-again'").ok());
  }
  EXPECT_EQ(run(), "online");
  EXPECT_EQ(fake.requests_to("POST", "/ISAPI/AccessControl/AcsEvent").size(), searches);
}

TEST_F(WorkQueue, OneFailingPollGivesAWarningAndKeepsTheLastPassTime) {
  testing::FakeTerminal fake;
  add_fake_terminal(fake, "front");
  int64_t away = add_device("away", true, testing::unused_loopback_port(), "127.0.0.2");
  set_device_password(away, "Terminal-Pass1");
  EXPECT_EQ(run(), "warning");
  EXPECT_EQ(sync_state("last_hikvision_sync_at"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE connection_status = 'offline'"), 1);
  {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE devices SET is_active = 0 WHERE name = 'front'").ok());
  }
  EXPECT_EQ(run(), "offline");
}

std::vector<std::string> pushed_employees(const testing::FakeTerminal& fake) {
  std::vector<std::string> out;
  for (const nlohmann::json& user : fake.pushed_users()) out.push_back(user["employeeNo"].get<std::string>());
  return out;
}

// A withdrawn access goes out before the routine re-pushes queued ahead of
// it, then a newly granted one, then the routine items oldest first.
TEST_F(WorkQueue, AccessChangesGoAheadOfRoutinePushes) {
  testing::FakeTerminal fake;
  const int64_t device = add_fake_terminal(fake, "front");
  for (int64_t member = 1; member <= 40; ++member) add_member(member, "M");
  hold_on_terminal(device, 1, 39, 1);  // 40 is not on the terminal yet
  for (int64_t member = 1; member <= 40; ++member) {
    with_db([&](db::Connection& conn) { return queue_member_for_devices(conn, member).ok(); });
  }
  // Member 33 loses access while the routine items wait.
  with_db([&](db::Connection& conn) {
    EXPECT_TRUE(conn.execute("UPDATE members SET access_allowed = 0 WHERE palvex_user_id = 33").ok());
    return queue_member_for_devices(conn, 33).ok();
  });
  run();
  const auto pushed = pushed_employees(fake);
  ASSERT_GE(pushed.size(), 3u);
  EXPECT_EQ(pushed[0], "33");
  EXPECT_EQ(pushed[1], "40");
  EXPECT_EQ(pushed[2], "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_members WHERE palvex_user_id = 33 AND access_enabled = 0"), 1);
}

// A change of validity dates is an access change: the terminal decides the
// door by the validity end it was given. One that lets a member in longer
// than the cache now allows is told first, a longer validity goes ahead of
// the routine pushes, and a row kept before pushed validities were stored
// is judged by its access flag alone (as every row was before).
TEST_F(WorkQueue, ValidityChangesAreQueuedAsAccessChanges) {
  struct Case {
    const char* label;
    int terminal_access;
    std::optional<std::string> pushed_end;
    int cache_access;
    std::optional<std::string> valid_until;
    int64_t priority;
  };
  const Case cases[] = {
      {"shortened", 1, "2026-12-31T23:59:59", 1, "2026-06-30", 2},
      {"ended in the past", 1, "2026-12-31T23:59:59", 1, "2025-01-31", 2},
      {"an end where there was none", 1, "2037-12-31T23:59:59", 1, "2026-12-31", 2},
      {"shortened and access withdrawn", 1, "2026-12-31T23:59:59", 0, "2026-06-30", 2},
      {"lengthened", 1, "2026-12-31T23:59:59", 1, "2027-06-30", 1},
      {"end removed", 1, "2026-12-31T23:59:59", 1, std::nullopt, 1},
      {"lengthened and access granted", 0, "2026-12-31T23:59:59", 1, "2027-06-30", 1},
      {"the same day at another time", 1, "2026-12-31T23:59:59", 1, "2026-12-31T10:00:00+03:00", 0},
      {"shortened while the door is shut either way", 0, "2026-12-31T23:59:59", 0, "2026-06-30", 0},
      {"kept before pushed validities were stored", 1, std::nullopt, 1, "2026-06-30", 0},
  };
  const int64_t device = add_device("front");
  int64_t member = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++member;
    const int64_t priority = with_db([&](db::Connection& conn) -> int64_t {
      EXPECT_TRUE(conn.execute("INSERT INTO members(palvex_user_id, name, access_allowed, valid_until, created_at, "
                               "updated_at) VALUES (?1, 'M', ?2, ?3, 'then', 'then')",
                               member, int64_t{c.cache_access}, c.valid_until)
                      .ok());
      EXPECT_TRUE(conn.execute("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, "
                               "sync_status, access_enabled, valid_end_time, created_at, updated_at) "
                               "VALUES (?1, ?2, ?2, 'synced', ?3, ?4, 'then', 'then')",
                               device, member, int64_t{c.terminal_access}, c.pushed_end)
                      .ok());
      EXPECT_TRUE(queue_member_for_devices(conn, member).ok());
      return conn.query_int64("SELECT priority FROM sync_queue WHERE entity_id = ?1",
                              std::to_string(device) + ":" + std::to_string(member))
          .value_or(-1);
    });
    EXPECT_EQ(priority, c.priority);
  }
}

// One terminal that does not answer costs one attempt per pass; the other
// terminal's items are all worked in the same pass.
TEST_F(WorkQueue, AnOfflineTerminalHoldsUpNoOther) {
  testing::FakeTerminal fake;
  const int64_t away = add_device("away", true, testing::unused_loopback_port(), "127.0.0.2");
  set_device_password(away, "Terminal-Pass1");
  const int64_t front = add_fake_terminal(fake, "front");
  for (int64_t member = 1; member <= 30; ++member) {
    add_member(member, "M");
    enqueue(away, member);
  }
  for (int64_t member = 1; member <= 5; ++member) enqueue(front, member);
  EXPECT_EQ(run(), "warning");
  int64_t tried_away = 0;
  int64_t done_front = 0;
  for (const auto& row : queue_rows()) {
    if (row.entity_id.rfind(std::to_string(away) + ":", 0) == 0) tried_away += row.attempts;
    if (row.entity_id.rfind(std::to_string(front) + ":", 0) == 0) done_front += row.status == "done";
  }
  EXPECT_EQ(tried_away, 1);
  EXPECT_EQ(done_front, 5);
}

// Finished items are removed once they are a week old; open items stay
// however old they are.
TEST_F(WorkQueue, DoneItemsOlderThanAWeekAreRemoved) {
  const auto days_ago = [](int64_t days) {
    return util::rfc3339_text(util::to_local(now_secs() - days * 86'400));
  };
  with_db([&](db::Connection& conn) {
    const struct {
      const char* entity;
      const char* status;
      int64_t age_days;
    } rows[] = {{"1:1", "done", 8}, {"1:2", "done", 6}, {"1:3", "pending", 30}, {"1:4", "error", 30},
                {"1:5", "done", 400}};
    for (const auto& row : rows) {
      EXPECT_TRUE(conn.execute("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, status, created_at, "
                               "updated_at) VALUES (?1, 'hikvision_member', 'member', ?1, ?2, ?3, ?3)",
                               row.entity, row.status, days_ago(row.age_days))
                      .ok());
    }
    return 0;
  });
  auto removed = remove_old_done_items(*state);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2);
  std::vector<std::string> left;
  for (const auto& row : queue_rows()) left.push_back(row.entity_id);
  EXPECT_EQ(left, (std::vector<std::string>{"1:2", "1:3", "1:4"}));
}

}  // namespace
}  // namespace palvex::sync
