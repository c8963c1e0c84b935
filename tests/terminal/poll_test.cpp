/*
 * Tests polling one terminal from start to finish, with a fake terminal serving its event log and
 * a real desk database behind it. A poll checks the terminal's identity, reads events above a
 * stored floor, records them and moves the floor on; along the way it sets the clock and registers
 * the desk as event host when those are due. The tests seed sync_state, run polls, then compare
 * the returned summary, the stored rows and the requests the terminal received. Separate cases
 * cover a full sync pass, an IPv6 terminal and the timing rules.
 */
#include <gtest/gtest.h>

#include "fakes/fake_terminal_events.h"
#include "sync/device_poll.h"
#include "sync/work_queue.h"
#include "terminal/terminal_fixture.h"
#include "util/time.h"

namespace palvex::testing {
namespace {

class PollTest : public TerminalTest {
 protected:
  Result<sync::PollSummary> poll() { return sync::poll_device(desk.state(), door); }

  // Keys are the prefix followed by the device row id. This is a plain insert meant to seed a key
  // before the first poll.
  void set_state(const std::string& prefix, const std::string& value) {
    desk.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('" + prefix + std::to_string(door) + "', '" +
              value + "', '2026-01-01T00:00:00+00:00')");
  }
  std::string state_of(const std::string& prefix) {
    return desk.text("SELECT value FROM sync_state WHERE key = '" + prefix + std::to_string(door) + "'");
  }
  int64_t stored_events() { return desk.count("SELECT COUNT(*) FROM device_events"); }
  // The pull floor of the terminal's log.
  std::string floor() {
    // This key does not end in the device row id, so it is found by its prefix; the result is only
    // clear while one terminal has such a row.
    return desk.text("SELECT json_extract(value, '$.floor') FROM sync_state WHERE key LIKE 'event_log_%'");
  }
  // Whether every serial of first..last was stored once for this terminal.
  bool stored_exactly(int64_t first, int64_t last) {
    // The total is compared first, because the loop alone would not notice rows outside
    // first..last.
    if (stored_events() != last - first + 1) return false;
    for (int64_t serial = first; serial <= last; ++serial) {
      // The pattern has no wildcard at its end, so serial 50 does not match a reference ending in
      // serial:501, and the word before the colon keeps 501 from matching 1501.
      const int64_t rows = desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference LIKE '%serial:" +
                                      std::to_string(serial) + "'");
      if (rows != 1) return false;
    }
    return true;
  }

  // Base class members are constructed before this one, so the terminal already exists when the
  // log attaches to it.
  FakeAcsEventLog log{terminal};
};

// Of 426..575 only 501..575 lie above the seeded floor, which makes 75 events over three pages.
// The lowest row id must belong to serial 501, as recording runs from oldest to newest.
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
  EXPECT_EQ(desk.text("SELECT source_reference FROM device_events ORDER BY id LIMIT 1"),
            "terminal:DS-K1T341AMF20230101AAWRF00000001:serial:501");
  EXPECT_EQ(floor(), "575");
  EXPECT_NE(state_of("device_events_since_"), "<none>");
  EXPECT_EQ(device_text("connection_status"), "online");
  EXPECT_EQ(device_text("serial_number"), "DS-K1T341AMF20230101AAWRF00000001");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE payload_json LIKE '%picData%'"), 0);

  // The floor is now 575, the newest entry, so nothing is fetched a second time.
  auto again = poll();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->fetched, 0u);
}

// 600 events at no more than 240 a poll need at least three polls, for example 240, 240 and 120,
// and one empty poll ends the loop.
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
    ASSERT_TRUE(stored_exactly(101, std::stoll(floor()))) << "round " << round;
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

// device_events is empty here, so the floor can only come from sync_state. Without it, this poll
// would take 240 events instead of 20.
TEST_F(PollTest, StoredFloorHoldsAfterTheTableWasPurged) {
  log.add_scans(1, 520);
  set_state("device_last_serial_", "500");
  auto summary = poll();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->fetched, 20u);
  EXPECT_TRUE(stored_exactly(501, 520));
}

// The first page is read and the second search fails. Nothing from the first page is stored, and
// the floor stays at 500, so the next poll can ask for the same events again.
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
  EXPECT_EQ(floor(), "500");
  EXPECT_TRUE(captured.contains("device events were not read"));
}

// The identity check comes before the search and before device details are saved, so the model
// stays null and no events of the other unit are read.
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
  // Cleared so that the counts below cover the second poll alone.
  terminal.clear_requests();
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(answered("PUT", "/ISAPI/System/time"), 0u);
  EXPECT_EQ(answered("PUT", "/ISAPI/Event/notification/httpHosts/1"), 0u);
}

// A refusal fails neither the poll nor the event host step after it, but it leaves no sync time.
// The clock therefore stays due, and the second request comes from the next poll.
TEST_F(PollTest, ARefusedClockIsAskedAgainAtTheNextPoll) {
  terminal.script("PUT", "/ISAPI/System/time", {FakeReply::status_code(4, "invalidOperation")});
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(state_of("device_time_synced_"), "<none>");
  EXPECT_NE(state_of("device_listen_configured_"), "<none>");
  ASSERT_TRUE(poll().ok());
  EXPECT_EQ(answered("PUT", "/ISAPI/System/time"), 2u);
}

// Only a terminal that cannot be reached is offline. One that answers but
// refuses the event search (an invalid operation, an account without the
// event right) stays online; the pass reports a warning.
TEST_F(PollTest, OnlyAnUnreachableTerminalIsMarkedOffline) {
  struct Case {
    const char* name;
    std::optional<FakeReply> search;  // none: the terminal is switched off
    const char* status;
    const char* pass;
  };
  // The cases share one terminal and run in order, so switched_off has to stay last: nothing
  // starts the terminal again.
  const Case cases[] = {
      {"refused_search", FakeReply::status_code(4, "invalidOperation"), "online", "warning"},
      {"no_event_permission", FakeReply::status_code(4, "noPermission"), "online", "warning"},
      {"forbidden", FakeReply::xml("<html>forbidden</html>", 403), "online", "warning"},
      {"switched_off", std::nullopt, "offline", "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps log lines of an earlier case from satisfying the checks
    // below.
    LogCapture captured;
    if (c.search) terminal.script("POST", "/ISAPI/AccessControl/AcsEvent", {*c.search});
    else terminal.stop();
    Result<std::string> pass = sync::run_hikvision_sync(desk.state());
    // The pass itself succeeds even when the terminal is offline; the outcome is in the returned
    // word.
    ASSERT_TRUE(pass.ok()) << pass.error().detail;
    EXPECT_EQ(*pass, c.pass);
    EXPECT_EQ(device_text("connection_status"), c.status);
    EXPECT_TRUE(captured.contains("device event pull failed"));
    if (c.search) EXPECT_TRUE(captured.contains("The device did not return events."));
  }
}

// An IPv6 terminal is polled through the client, and registers the desk
// under the desk's own IPv6 address.
TEST_F(PollTest, AnIpv6LoopbackTerminalIsPolledAndGetsTheDeskAsEventHost) {
  FakeTerminal::Options v6_options;
  v6_options.ipv6 = true;
  FakeTerminal v6(v6_options);
  FakeAcsEventLog v6_log(v6);
  v6_log.add_scans(1, 3);
  const int64_t v6_door = desk.add_device("::1");
  connect(v6_door, v6);
  auto summary = sync::poll_device(desk.state(), v6_door);
  ASSERT_TRUE(summary.ok()) << summary.error().message << " " << summary.error().detail;
  EXPECT_EQ(summary->recorded, 3u);
  auto hosts = v6.requests_to("PUT", "/ISAPI/Event/notification/httpHosts/1");
  ASSERT_EQ(hosts.size(), 2u);  // the challenge, then the answer
  EXPECT_NE(hosts.back().body.find("<ipv6Address>::1</ipv6Address>"), std::string::npos) << hosts.back().body;
}

// Times on both sides of each interval are tried: 59 and 61 minutes for the clock, 299 and 301
// seconds for the event host. A missing time or an unreadable one counts as due, so a bad stored
// value cannot hold the work back.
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
