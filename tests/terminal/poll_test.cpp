#include <gtest/gtest.h>

#include "fakes/fake_terminal_events.h"
#include "sync/device_poll.h"
#include "terminal/terminal_fixture.h"
#include "util/time.h"

namespace palvex::testing {
namespace {

class PollTest : public TerminalTest {
 protected:
  Result<sync::PollSummary> poll() { return sync::poll_device(desk.state(), door); }

  void set_state(const std::string& prefix, const std::string& value) {
    desk.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('" + prefix + std::to_string(door) + "', '" +
              value + "', '2026-01-01T00:00:00+00:00')");
  }
  std::string state_of(const std::string& prefix) {
    return desk.text("SELECT value FROM sync_state WHERE key = '" + prefix + std::to_string(door) + "'");
  }
  int64_t stored_events() { return desk.count("SELECT COUNT(*) FROM device_events"); }
  // Whether every serial of first..last was stored once for this terminal.
  bool stored_exactly(int64_t first, int64_t last) {
    if (stored_events() != last - first + 1) return false;
    for (int64_t serial = first; serial <= last; ++serial) {
      const int64_t rows = desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference LIKE '%serial:" +
                                      std::to_string(serial) + "'");
      if (rows != 1) return false;
    }
    return true;
  }

  FakeAcsEventLog log{terminal};
};

TEST_F(PollTest, PagesDownToTheFloorAndRecordsOldestFirst) {
  log.add_scans(426, 575);
  set_state("device_last_serial_", "500");
  auto summary = poll();
  ASSERT_TRUE(summary.ok()) << summary.error().message << " " << summary.error().detail;
  EXPECT_EQ(summary->fetched, 75u);
  EXPECT_EQ(summary->recorded, 75u);
  EXPECT_EQ(summary->duplicates, 0u);
  std::vector<int64_t> positions;
  for (const auto& search : log.searches()) positions.push_back(search["AcsEventCond"]["searchResultPosition"]);
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 30, 60}));
  EXPECT_TRUE(stored_exactly(501, 575));
  EXPECT_EQ(desk.text("SELECT source_reference FROM device_events ORDER BY id LIMIT 1"), "device:1:serial:501");
  EXPECT_EQ(state_of("device_last_serial_"), "575");
  EXPECT_NE(state_of("device_events_since_"), "<none>");
  EXPECT_EQ(device_text("connection_status"), "online");
  EXPECT_EQ(device_text("serial_number"), "DS-K1T341AMF20230101AAWRF00000001");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE payload_json LIKE '%picData%'"), 0);

  auto again = poll();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->fetched, 0u);
}

TEST_F(PollTest, MoreThan240MissedEventsAreCaughtUpOverPollsWithoutAGap) {
  log.add_scans(1, 700);
  set_state("device_last_serial_", "100");
  uint64_t fetched_total = 0;
  for (int round = 0; round < 10; ++round) {
    auto summary = poll();
    ASSERT_TRUE(summary.ok()) << summary.error().detail;
    ASSERT_LE(summary->fetched, 240u);
    if (summary->fetched == 0) break;
    fetched_total += summary->fetched;
    // Every poll joins the floor: the stored run has no hole.
    ASSERT_TRUE(stored_exactly(101, std::stoll(state_of("device_last_serial_")))) << "round " << round;
  }
  EXPECT_EQ(fetched_total, 600u);
  EXPECT_TRUE(stored_exactly(101, 700));
}

TEST_F(PollTest, FirstPollWithoutAFloorTakesThe240Newest) {
  log.add_scans(1, 700);
  auto summary = poll();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->fetched, 240u);
  EXPECT_TRUE(stored_exactly(461, 700));
}

TEST_F(PollTest, StoredFloorHoldsAfterTheTableWasPurged) {
  log.add_scans(1, 520);
  set_state("device_last_serial_", "500");
  auto summary = poll();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->fetched, 20u);
  EXPECT_TRUE(stored_exactly(501, 520));
}

TEST_F(PollTest, AFailedPageFailsThePollAndWritesNoState) {
  log.add_scans(426, 575);
  set_state("device_last_serial_", "500");
  log.fail_search(2, FakeReply::status_code(4, "deviceBusy"));
  LogCapture captured;
  auto summary = poll();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message, "The device did not return events.");
  EXPECT_NE(summary.error().detail.find("deviceBusy"), std::string::npos);
  EXPECT_EQ(stored_events(), 0);
  EXPECT_EQ(state_of("device_events_since_"), "<none>");
  EXPECT_EQ(state_of("device_last_serial_"), "500");
  EXPECT_TRUE(captured.contains("device events were not read"));
}

TEST_F(PollTest, AnotherTerminalAtTheAddressIsRefused) {
  desk.exec("UPDATE devices SET serial_number = 'DS-OTHER' WHERE id = 1");
  auto summary = poll();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().message, "The device at this address does not match the saved serial number.");
  EXPECT_EQ(summary.error().detail, "saved DS-OTHER, found DS-K1T341AMF20230101AAWRF00000001");
  EXPECT_EQ(device_text("model"), "<null>");
  EXPECT_TRUE(log.searches().empty());
}

TEST_F(PollTest, ClockAndEventHostOnlyWhenDue) {
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(answered("PUT", "/ISAPI/System/time"), 1u);
  EXPECT_NE(state_of("device_time_synced_"), "<none>");
  terminal.clear_requests();
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(answered("PUT", "/ISAPI/System/time"), 0u);
  EXPECT_EQ(answered("PUT", "/ISAPI/Event/notification/httpHosts/1"), 0u);
}

TEST_F(PollTest, ARefusedClockIsAskedAgainAtTheNextPoll) {
  terminal.script("PUT", "/ISAPI/System/time", {FakeReply::status_code(4, "invalidOperation")});
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(state_of("device_time_synced_"), "<none>");
  EXPECT_NE(state_of("device_listen_configured_"), "<none>");
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(answered("PUT", "/ISAPI/System/time"), 2u);
}

TEST(DueTest, ClockHourlyEventHostEveryFiveMinutes) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(sync::time_sync_due(std::nullopt));
  EXPECT_FALSE(sync::time_sync_due(now - 59 * 60));
  EXPECT_TRUE(sync::time_sync_due(now - 61 * 60));
  EXPECT_FALSE(sync::listener_config_due(now - 299));
  EXPECT_TRUE(sync::listener_config_due(now - 301));
  EXPECT_TRUE(sync::listener_config_due(util::timestamp_seconds("yesterday")));
}

}  // namespace
}  // namespace palvex::testing
