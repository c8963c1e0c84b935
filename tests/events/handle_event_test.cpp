/*
 * Sends notifications through handle_access_event and then reads the database and the log to see
 * what became of them. A listener sender names its terminal by address and an alert-stream sender
 * by device row id, so the tests cover both ways of finding the terminal. Row counts are absolute,
 * so each test relies on a desk that starts without event rows.
 */
#include "hikvision/handle_event.h"

#include <gtest/gtest.h>

#include "record_fixture.h"
#include "util/time.h"

namespace palvex::testing {
namespace {

using hikvision::EventSender;
using hikvision::handle_access_event;

class HandleEventTest : public RecordingTest {
 protected:
  // Demands an ok status even for events that leave no row: ignoring an event counts as success,
  // so a test that expects an error calls handle_access_event itself.
  void handle(const EventSender& sender, const EventFields& fields) {
    Status handled = handle_access_event(desk.state(), sender, event_notification(fields));
    EXPECT_TRUE(handled.ok()) << handled.error().message << " " << handled.error().detail;
  }
  int64_t visits() { return desk.count("SELECT COUNT(*) FROM attendance_events"); }
};

TEST_F(HandleEventTest, TheSameScanFromListenerAndAlertStreamIsRecordedOnce) {
  LeveledLog log;
  const EventFields scan{.serial = 77, .employee_no = "17"};
  handle(EventSender::listener("127.0.0.1"), scan);
  // Both deliveries carry serial 77, so the second is matched to the stored event and only its log
  // line, with created=false, is new.
  handle(EventSender::alert_stream(door), scan);
  EXPECT_EQ(visits(), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 1);
  EXPECT_TRUE(log.has(logging::Level::Info, {"attendance prompt processed", "serial=77", "created=true"}));
  EXPECT_TRUE(log.has(logging::Level::Info, {"attendance prompt processed", "serial=77", "created=false"}));
}

TEST_F(HandleEventTest, AlertStreamEventsGoToTheirOwnTerminalWhateverItsAddress) {
  desk.set_setting("attendance_mode", "device_direction");
  const int64_t exit_door = door;  // the lowest id, which an address fallback would pick
  desk.exec("UPDATE devices SET direction = 'exit' WHERE id = 1");
  const int64_t entrance = desk.add_device("127.0.0.9", "entrance");
  // The sender below holds just the row id, so the match must not depend on the address stored
  // here.
  desk.exec("UPDATE devices SET ip_address = '192.0.2.44' WHERE id = " + std::to_string(entrance));

  handle(EventSender::alert_stream(entrance), {.serial = 5, .employee_no = "17"});
  EXPECT_EQ(desk.text("SELECT device_id || ' ' || event_type FROM attendance_events"),
            std::to_string(entrance) + " check_in");
  EXPECT_NE(entrance, exit_door);
}

TEST_F(HandleEventTest, EventsOfNoActiveTerminalAreNotRecorded) {
  const int64_t retired = desk.add_device("127.0.0.4", "both", /*active=*/false);
  // Four misses in turn: an inactive row by id, an id without a row, the inactive row's address,
  // and an address this test gave to no device.
  handle(EventSender::alert_stream(retired), {.serial = 1, .employee_no = "17"});
  handle(EventSender::alert_stream(999), {.serial = 2, .employee_no = "17"});
  handle(EventSender::listener("127.0.0.4"), {.serial = 3, .employee_no = "17"});
  handle(EventSender::listener("127.0.0.2"), {.serial = 4, .employee_no = "17"});
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 0);
}

TEST_F(HandleEventTest, PushedEventsThatAreNotScansAreNotStored) {
  // Recording such an event directly would keep a raw row; this path drops it earlier, so even
  // device_events stays empty.
  handle(EventSender::listener("127.0.0.1"), {.serial = 1, .employee_no = "17", .minor = 22});
  handle(EventSender::listener("127.0.0.1"), {.serial = 2, .employee_no = " ", .name = " "});
  Status not_json = handle_access_event(desk.state(), EventSender::listener("127.0.0.1"), "{\"serialNo\":");
  EXPECT_TRUE(not_json.ok());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 0);
}

TEST_F(HandleEventTest, ARecordingFailureIsLoggedAndReturned) {
  // The caller must not tell the terminal that such an event was stored.
  desk.exec("CREATE TRIGGER refuse BEFORE INSERT ON attendance_events BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  LeveledLog log;
  Status handled = handle_access_event(desk.state(), EventSender::listener("127.0.0.1"),
                                       event_notification({.serial = 8, .employee_no = "17"}));
  ASSERT_FALSE(handled.ok());
  EXPECT_NE(handled.error().detail.find("disk is full"), std::string::npos);
  EXPECT_TRUE(log.has(logging::Level::Warn, {"attendance event was not stored", "serial=8", "disk is full"}));
  // The raw event goes with the refused visit, so a later delivery of serial 8 is not mistaken for
  // a known one.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 0);
}

TEST_F(HandleEventTest, AnEmptyEventTimeBecomesTheTimeOfArrival) {
  handle(EventSender::listener("127.0.0.1"), {.serial = 3, .employee_no = "17", .time = "   "});
  std::optional<int64_t> stored = util::timestamp_seconds(desk.text("SELECT device_event_time FROM attendance_events"));
  std::optional<int64_t> received = util::timestamp_seconds(desk.text("SELECT received_at FROM attendance_events"));
  ASSERT_TRUE(stored && received);
  // Three blanks count as no time, so the stored value has to parse and lie at most 60 seconds
  // before received_at.
  EXPECT_LE(*received - *stored, 60);
}

}  // namespace
}  // namespace palvex::testing
