// The inbox of pushed events and the recorder that moves them on: durable
// once submitted, recorded in order and once, whatever stops half-way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "db/event_inbox.h"
#include "fakes/event_desk.h"
#include "hikvision/event_recorder.h"
#include "hikvision/handle_event.h"
#include "support/test_support.h"

namespace palvex::testing {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  Status take_in(int64_t serial, int64_t member, const std::string& time = "2026-03-14T09:00:00+02:00") {
    return hikvision::take_in_pushed_events(
        desk.state(), hikvision::EventChannel::Listener, door,
        {event_notification({.serial = serial, .employee_no = std::to_string(member), .time = time})});
  }
  int64_t in_inbox() { return desk.state()->event_inbox->count().value_or(-1); }

  EventDesk desk;
  int64_t door = desk.add_device("127.0.0.1");
};

TEST_F(InboxTest, EventsWaitDurablyAndAreRecordedInArrivalOrder) {
  // Toggle mode: the order of one member's scans decides in or out.
  ASSERT_TRUE(take_in(1, 17, "2026-03-14T09:00:00+02:00").ok());
  ASSERT_TRUE(take_in(2, 17, "2026-03-14T10:00:00+02:00").ok());
  ASSERT_TRUE(take_in(3, 17, "2026-03-14T11:00:00+02:00").ok());
  EXPECT_EQ(in_inbox(), 3);
  EXPECT_EQ(desk.text("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM attendance_events ORDER BY id)"),
            "check_in,check_out,check_in");
  EXPECT_EQ(in_inbox(), 0);
}

TEST_F(InboxTest, RowsMovedAgainAfterAKillAreRecordedOnce) {
  // A kill after the main commit and before the removal leaves the rows in
  // the inbox: moving them again changes nothing.
  ASSERT_TRUE(take_in(5, 17).ok());
  ASSERT_TRUE(take_in(6, 18).ok());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 2);
  ASSERT_TRUE(take_in(5, 17).ok());
  ASSERT_TRUE(take_in(6, 18).ok());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 2);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 2);
  EXPECT_EQ(in_inbox(), 0);
}

TEST_F(InboxTest, AnEventThatCannotBeRecordedStaysWithEveryLaterOne) {
  ASSERT_TRUE(take_in(7, 17).ok());
  ASSERT_TRUE(take_in(8, 99).ok());
  ASSERT_TRUE(take_in(9, 18).ok());
  desk.exec("CREATE TRIGGER refuse BEFORE INSERT ON attendance_events WHEN NEW.palvex_user_id = 99"
            " BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_FALSE(desk.record_inbox());
  EXPECT_EQ(in_inbox(), 2);  // the failed one and the one after it
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference = 'row:device-1:serial:8'"), 0);
  desk.exec("DROP TRIGGER refuse");
  EXPECT_EQ(desk.text("SELECT group_concat(palvex_user_id, ',') FROM (SELECT palvex_user_id FROM attendance_events"
                      " ORDER BY id)"),
            "17,99,18");
}

TEST_F(InboxTest, TheRecorderRecordsWhatWasLeftAndWhatArrives) {
  ASSERT_TRUE(take_in(10, 17).ok());  // left behind, as by a kill
  std::atomic<bool> stop{false};
  std::thread recorder([&] { hikvision::run_event_recorder(desk.state(), &stop); });
  ASSERT_TRUE(take_in(11, 18).ok());
  for (int wait = 0; wait < 2000 && in_inbox() > 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  recorder.join();
  EXPECT_EQ(in_inbox(), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 2);
}

TEST_F(InboxTest, SubmissionsAtTheSameMomentAreAllStored) {
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 25; ++i) {
        if (!take_in(s * 100 + i + 1, s * 100 + i + 1).ok()) ++failed;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(in_inbox(), 200);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 200);
}

// An inbox file whose log has grown beyond its limit: one commit per event,
// as terminals send them; the passive checkpoints while rows move out never
// shrink the log.
class InboxLog : public ::testing::Test {
 protected:
  void open(db::InboxOptions options = {}) {
    Result<std::shared_ptr<db::EventInbox>> opened = db::EventInbox::open(path, options);
    ASSERT_TRUE(opened.ok()) << opened.error().detail;
    inbox = *opened;
    const std::string envelope = event_notification({.serial = 1, .name = std::string(2000, 'n')});
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(inbox->submit({db::InboxEvent{1, "listener", envelope, "now"}}).ok());
    ASSERT_GT(log_bytes(), db::kInboxLogLimitBytes);
  }
  // Moves every row out, as the recorder does.
  void drain() {
    for (;;) {
      Result<std::vector<db::InboxRow>> rows = inbox->oldest(64);
      ASSERT_TRUE(rows.ok());
      if (rows->empty()) break;
      ASSERT_TRUE(inbox->remove_through(rows->back().id).ok());
    }
  }
  int64_t log_bytes() const {
    return static_cast<int64_t>(std::filesystem::file_size(path.string() + "-wal"));
  }

  TempDir dir;
  const std::filesystem::path path = dir.path() / db::kEventInboxFileName;
  std::shared_ptr<db::EventInbox> inbox;
};

TEST_F(InboxLog, IsSmallAgainOnceABurstHasDrained) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(drain());
  EXPECT_LE(log_bytes(), db::kInboxLogLimitBytes);

  // The emptied log takes the next event as before.
  ASSERT_TRUE(inbox->submit({db::InboxEvent{1, "listener", "{\"serialNo\":2}", "now"}}).ok());
  Result<std::vector<db::InboxRow>> next = inbox->oldest(64);
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].event.event_object, "{\"serialNo\":2}");
}

TEST_F(InboxLog, EmptyingItNeverWaitsForAReaderOutsideTheDesk) {
  // Someone reads the file meanwhile (a copy of it, a look with the sqlite3
  // tool). Every commit of an event waits while the log is emptied, so the
  // emptying must not wait for that reader: it is left to a later drain.
  ASSERT_NO_FATAL_FAILURE(open(db::InboxOptions{std::chrono::seconds(60)}));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM event_inbox;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::promise<void> drained;
  std::future<void> drained_seen = drained.get_future();
  std::future_status while_reading = std::future_status::deferred;
  std::thread reading([&] {
    // Let go at the latest when the drain is plainly held up.
    while_reading = drained_seen.wait_for(std::chrono::seconds(10));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  drain();
  drained.set_value();
  reading.join();
  sqlite3_close(reader);
  EXPECT_EQ(while_reading, std::future_status::ready) << "the drain waited for the reader";

  // With the reader gone, the next drain empties the log.
  ASSERT_TRUE(inbox->submit({db::InboxEvent{1, "listener", "{\"serialNo\":2}", "now"}}).ok());
  ASSERT_NO_FATAL_FAILURE(drain());
  EXPECT_LE(log_bytes(), db::kInboxLogLimitBytes);
}

}  // namespace
}  // namespace palvex::testing
