// The retention purge deletes only what the attendance cloud holds, closes
// the upload items of what it removes, and keeps the retention window.
#include <gtest/gtest.h>

#include <string>

#include "db/store.h"
#include "members/desk_fixture.h"
#include "sync/retention.h"
#include "util/time.h"

namespace palvex::sync {
namespace {

// Noon of the local day `days` before today (the purge compares dates).
std::string days_ago(int64_t days) {
  // Age 0 is the present moment, not noon, so the row carries the date on which the test runs.
  if (days == 0) return util::now_rfc3339();
  // The + 1 is there because a retention window counts today as its first day: a window of 30 days
  // has its cutoff 29 days back. So days = 29 asks for the cutoff of a 30-day window and gets the
  // date 29 days ago.
  return *util::retention_cutoff_date(days + 1) + "T12:00:00+00:00";
}

class Retention : public testing::DeskFixture {
 protected:
  // Stores a visit together with its open upload item, so a test can see what the purge does to
  // both. The one time serves as event, receipt and creation time. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void add_visit(const std::string& uuid, const std::string& time, const std::string& cloud_status) {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, "
                              "received_at, cloud_sync_status, created_at) VALUES (?1, 'check_in', 'allowed', ?2, ?2, ?3, ?2)",
                              uuid, time, cloud_status)
                    .ok());
    ASSERT_TRUE(db::enqueue_sync_item(*conn, "cloud_attendance", "attendance", uuid, "{\"event_uuid\":\"" + uuid + "\"}").ok());
  }
  // Raw device events get no upload item; they show up only in the `devices` count.
  void add_raw_event(const std::string& uuid, const std::string& time, const std::string& cloud_status) {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("INSERT INTO device_events(event_uuid, event_type, event_time, cloud_sync_status, "
                              "created_at) VALUES (?1, 'access', ?2, ?3, ?2)",
                              uuid, time, cloud_status)
                    .ok());
  }
  PurgeCounts purge() {
    auto counts = purge_old_attendance(*state);
    EXPECT_TRUE(counts.ok()) << (counts.ok() ? "" : counts.error().detail);
    // A failed purge yields -1 for both counts, which no expectation matches, so the count checks
    // fail as well.
    return counts.ok() ? *counts : PurgeCounts{-1, -1};
  }
  std::string queue_status(const std::string& uuid) {
    auto conn = state->db_conn.lock();
    auto status = db::query_text(*conn, "SELECT status FROM sync_queue WHERE entity_id = ?1", uuid);
    // A failed lookup reads as "(none)", which differs from every status the tests expect.
    return status.ok() ? *status : "(none)";
  }
};

TEST_F(Retention, ZeroDaysKeepsEverything) {
  // No retention setting is written in this test, so the purge runs on the default, and even a
  // visit 4000 days old must stay.
  add_visit("old", days_ago(4000), "synced");
  testing::LogCapture logs;
  PurgeCounts counts = purge();
  EXPECT_EQ(counts.attendance, 0);
  EXPECT_EQ(counts.devices, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events"), 1);
  EXPECT_FALSE(logs.contains("purged attendance older than retention"));
}

TEST_F(Retention, OnlyRowsTheCloudHoldsArePurged) {
  // A window of one day keeps today alone. Of four visits only old-synced is both outside it and
  // synced, so one goes and three stay; of three raw events one goes and two stay.
  set_setting("attendance_retention_days", "1");
  add_visit("old-synced", days_ago(1), "synced");
  add_visit("old-pending", days_ago(3), "pending");
  add_visit("old-error", days_ago(3), "error");
  add_visit("today-synced", days_ago(0), "synced");
  add_raw_event("raw-old-synced", days_ago(2), "synced");
  add_raw_event("raw-old-pending", days_ago(2), "pending");
  add_raw_event("raw-today", days_ago(0), "synced");
  testing::LogCapture logs;
  PurgeCounts counts = purge();
  EXPECT_EQ(counts.attendance, 1);
  EXPECT_EQ(counts.devices, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE event_uuid = 'old-synced'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_events WHERE event_uuid = 'raw-old-synced'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_events"), 2);
  EXPECT_TRUE(logs.contains("purged attendance older than retention"));

  // The removed visit's upload item is closed; the kept ones stay open.
  EXPECT_EQ(queue_status("old-synced"), "done");
  EXPECT_EQ(queue_status("old-pending"), "pending");
  EXPECT_EQ(queue_status("today-synced"), "pending");

  // Once the cloud has it, the older visit goes too.
  {
    // The braces give the connection back before purge() and queue_status(), which locks it again.
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("UPDATE attendance_events SET cloud_sync_status = 'synced' WHERE event_uuid = 'old-pending'").ok());
  }
  // The count covers this run alone: old-pending goes now, while old-error is still kept for its
  // status.
  EXPECT_EQ(purge().attendance, 1);
  EXPECT_EQ(queue_status("old-pending"), "done");
}

TEST_F(Retention, ThirtyDaysKeepTodayAndTheTwentyNineBefore) {
  set_setting("attendance_retention_days", "30");
  // Ages 0 and 29 lie inside the window, 30 and 31 outside, so two rows go and the boundary is
  // tested from both sides.
  for (int64_t age : {0, 29, 30, 31}) add_visit("age-" + std::to_string(age), days_ago(age), "synced");
  EXPECT_EQ(purge().attendance, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE event_uuid IN ('age-0', 'age-29')"), 2);
}

TEST_F(Retention, ADayIsItsCalendarDateEvenForUntidyTexts) {
  set_setting("attendance_retention_days", "1");
  // Yesterday's date with a blank separator, and with no time at all.
  std::string yesterday = days_ago(1).substr(0, 10);
  // A blank sorts before the "T" of a normal timestamp, so comparing whole texts could order this
  // row differently from its date.
  add_visit("blank", yesterday + " 23:59:59", "synced");
  add_visit("date-only", yesterday, "synced");
  // A bare date sorts before the same date with a time, so a cutoff that carried a time could
  // wrongly take today's row.
  add_visit("today-date-only", util::local_today(), "synced");
  EXPECT_EQ(purge().attendance, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE event_uuid = 'today-date-only'"), 1);
}

// A purge bigger than one batch goes on batch after batch until nothing
// old and synced is left, walking past the old rows the cloud lacks.
TEST_F(Retention, ABacklogLargerThanABatchIsPurgedWhole) {
  set_setting("attendance_retention_days", "1");
  const int64_t rows = kPurgeBatchRows * 2 + 7;
  with_db([&](db::Connection& conn) {
    EXPECT_TRUE(conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                             "INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, "
                             "received_at, cloud_sync_status, created_at) SELECT 'v-' || i, 'check_in', 'allowed', "
                             "?2, ?2, CASE WHEN i % 1000 = 0 THEN 'pending' ELSE 'synced' END, ?2 FROM n",
                             rows, days_ago(3))
                    .ok());
    EXPECT_TRUE(conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                             "INSERT INTO device_events(event_uuid, event_type, event_time, cloud_sync_status, "
                             "created_at) SELECT 'e-' || i, 'access', ?2, 'synced', ?2 FROM n",
                             rows, days_ago(3))
                    .ok());
    return 0;
  });
  add_visit("open-item", days_ago(2), "synced");
  const PurgeCounts counts = purge();
  const int64_t unsynced = rows / 1000;
  EXPECT_EQ(counts.attendance, rows - unsynced + 1);
  EXPECT_EQ(counts.devices, rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events"), unsynced);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'synced'"), 0);
  EXPECT_EQ(queue_status("open-item"), "done");
  // The batches committed without a disk sync of their own and without
  // checkpoints; the desk's other commits get both back.
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 1000);
}

// A purge that fails part way: the visits it deleted stay deleted, the
// failure is returned, and the connection is left as the desk's other
// commits need it (each synced to disk, checkpoints inside the commits),
// not as the purge's batches ran.
TEST_F(Retention, AFailedPurgeKeepsWhatItDeletedAndGivesTheConnectionBack) {
  set_setting("attendance_retention_days", "1");
  add_visit("old-synced", days_ago(3), "synced");
  add_raw_event("raw-old-synced", days_ago(3), "synced");
  with_db([](db::Connection& conn) {
    EXPECT_TRUE(conn.exec_script("CREATE TRIGGER refuse_raw_delete BEFORE DELETE ON device_events "
                                 "BEGIN SELECT RAISE(ABORT, 'raw events refused'); END;")
                    .ok());
    return 0;
  });
  const auto counts = purge_old_attendance(*state);
  ASSERT_FALSE(counts.ok());
  EXPECT_NE(counts.error().detail.find("raw events refused"), std::string::npos) << counts.error().detail;
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_events"), 1);
  EXPECT_EQ(queue_status("old-synced"), "done");
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 1000);
}

}  // namespace
}  // namespace palvex::sync
