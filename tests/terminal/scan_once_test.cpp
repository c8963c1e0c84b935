// Every scan a terminal still holds ends up recorded exactly once, however
// it arrives (pushed, streamed, pulled), whatever arrived meanwhile, and
// whatever happened to the terminal's row or event log: the pull floor and
// the identity of an event, scenario by scenario against the fake terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_terminal_events.h"
#include "fakes/fake_terminal_persons.h"
#include "hikvision/handle_event.h"
#include "hikvision/listen.h"
#include "sync/device_poll.h"
#include "terminal/terminal_fixture.h"

namespace palvex::testing {
namespace {

constexpr const char* kOtherDay = "2026-03-15";
constexpr int64_t kForgedSerial = 1'000'000'000'000'000;
constexpr const char* kThirdDay = "2026-03-16";

// One scan of a terminal's log: its serial, person and logged time.
struct LoggedScan {
  int64_t serial;
  std::string employee_no;
  std::string time;
};

// Scans first..last of one person, logged as add_scans logs them.
std::vector<LoggedScan> scans(int64_t first, int64_t last, const std::string& employee_no, const std::string& day) {
  std::vector<LoggedScan> result;
  for (int64_t serial = first; serial <= last; ++serial) result.push_back({serial, employee_no, scan_time(serial, day)});
  return result;
}

class ScanOnceTest : public TerminalTest {
 protected:
  Result<sync::PollSummary> poll(int64_t device) { return sync::poll_device(desk.state(), device); }

  // Polls until a poll brings nothing new (catch-up takes several).
  void poll_until_quiet(int64_t device) {
    for (int round = 0; round < 12; ++round) {
      Result<sync::PollSummary> summary = poll(device);
      ASSERT_TRUE(summary.ok()) << summary.error().message << " " << summary.error().detail;
      if (summary->fetched == 0) return;
    }
    ADD_FAILURE() << "the pull never caught up";
  }

  // A scan pushed to the listener from the terminal's address, carrying the
  // time the terminal logged it at. A recording that fails is reported, so
  // that the listener does not acknowledge it.
  void push(int64_t serial, const std::string& day = kScanDay, const std::string& employee = "17",
            bool stored = true) {
    const std::string object =
        event_notification({.serial = serial, .employee_no = employee, .time = scan_time(serial, day)});
    Status handled = hikvision::handle_access_event(desk.state(), hikvision::EventSender::listener("127.0.0.1"),
                                                    object);
    EXPECT_EQ(handled.ok(), stored) << serial;
  }

  // The same, from an alert stream of row `device`.
  void stream(int64_t device, int64_t serial) {
    const std::string object = event_notification({.serial = serial, .time = scan_time(serial)});
    Status handled = hikvision::handle_access_event(desk.state(), hikvision::EventSender::alert_stream(device), object);
    EXPECT_TRUE(handled.ok()) << handled.error().detail;
  }

  // A scan pushed to the listener as the terminal logged it.
  void push_scan(const LoggedScan& scan) {
    const std::string object =
        event_notification({.serial = scan.serial, .employee_no = scan.employee_no, .time = scan.time});
    Status handled = hikvision::handle_access_event(desk.state(), hikvision::EventSender::listener("127.0.0.1"),
                                                    object);
    EXPECT_TRUE(handled.ok()) << scan.serial;
  }
  void push_scans(const std::vector<LoggedScan>& pushed) {
    for (const LoggedScan& scan : pushed) push_scan(scan);
  }

  // The terminal logs these scans, after what its log holds.
  void add_to_log(const std::vector<LoggedScan>& logged) {
    for (const LoggedScan& scan : logged) log.add_entry(acs_event_entry(scan.serial, scan.employee_no, scan.time));
  }
  // The terminal's log is reset and holds these scans.
  void reset_log(const std::vector<LoggedScan>& held) {
    log.clear();
    add_to_log(held);
  }

  // Each scan stored once, with its visit.
  void expect_each_once(const std::vector<LoggedScan>& held) {
    for (const LoggedScan& scan : held) {
      EXPECT_EQ(raw_rows_at(scan.serial, scan.time), 1) << scan.serial << " " << scan.time;
      EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events a JOIN device_events e ON e.source_reference ="
                           " a.raw_event_reference WHERE a.hikvision_employee_no = '" + scan.employee_no +
                           "' AND COALESCE(json_extract(e.payload_json, '$.time'), json_extract(e.payload_json,"
                           " '$.dateTime')) = '" + scan.time + "'"),
                1)
          << scan.serial << " " << scan.time;
    }
  }

  // Raw rows stored in the log that the n-th reset started.
  int64_t rows_in_log(int64_t n) {
    return desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference LIKE '%:log:" + std::to_string(n) +
                      ":serial:%'");
  }

  // Raw rows of the scan with this serial logged on this day (pushed events
  // carry the time as dateTime, pulled ones as time).
  int64_t raw_rows_of(int64_t serial, const std::string& day = kScanDay) {
    return raw_rows_at(serial, scan_time(serial, day));
  }
  int64_t raw_rows_at(int64_t serial, const std::string& time) {
    return desk.count(
        "SELECT COUNT(*) FROM device_events WHERE COALESCE(json_extract(payload_json, '$.time'),"
        " json_extract(payload_json, '$.dateTime')) = '" + time + "' AND COALESCE(json_extract(payload_json,"
        " '$.serialNo'), json_extract(payload_json, '$.AccessControllerEvent.serialNo')) = " + std::to_string(serial));
  }
  int64_t raw_rows() { return desk.count("SELECT COUNT(*) FROM device_events"); }
  int64_t visits() { return desk.count("SELECT COUNT(*) FROM attendance_events"); }

  // Every serial of first..last (of `day`) stored once, each with its visit.
  void expect_each_once(int64_t first, int64_t last, const std::string& day = kScanDay) {
    for (int64_t serial = first; serial <= last; ++serial) EXPECT_EQ(raw_rows_of(serial, day), 1) << serial;
  }

  // Removes a terminal row as the device commands do: its events and visits
  // stay, unlinked, and its sync-state keys go.
  void remove_device(int64_t device) {
    const std::string id = std::to_string(device);
    desk.exec("UPDATE attendance_events SET device_id = NULL WHERE device_id = " + id +
              "; UPDATE device_events SET device_id = NULL WHERE device_id = " + id +
              "; DELETE FROM sync_state WHERE key IN ('device_time_synced_" + id + "', 'device_listen_configured_" +
              id + "', 'device_events_since_" + id + "', 'device_last_serial_" + id +
              "'); DELETE FROM devices WHERE id = " + id + ";");
  }

  // A row with an id of the test's choosing (SQLite hands a removed highest
  // id to the next insert).
  void add_device_with_id(int64_t device, const std::string& uuid, FakeTerminal& fake) {
    desk.exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, created_at, updated_at) VALUES (" +
              std::to_string(device) + ", '" + uuid +
              "', 'Door', '127.0.0.1', 'admin', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    connect(device, fake);
  }

  void set_floor(int64_t device, int64_t serial) {
    desk.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('device_last_serial_" + std::to_string(device) +
              "', '" + std::to_string(serial) + "', '2026-01-01T00:00:00+00:00')");
  }

  // Makes every recording of this serial fail, as a full disk would.
  void fail_recording_of(int64_t serial) {
    desk.exec("CREATE TEMP TRIGGER failing_insert BEFORE INSERT ON device_events WHEN NEW.payload_json LIKE"
              " '%\"serialNo\":" + std::to_string(serial) + "%' BEGIN SELECT RAISE(ABORT, 'database or disk is full');"
              " END;");
  }
  void end_failures() { desk.exec("DROP TRIGGER temp.failing_insert;"); }

  FakeAcsEventLog log{terminal};
};

// The floor of the pull: a serial the terminal still holds and the desk has
// not stored is pulled by a later poll, whatever arrived meanwhile.
struct FloorCase {
  const char* name;
  int64_t log_last;                  // the terminal's log holds 1..log_last
  int64_t floor;                     // where the earlier run's pulls had got to
  std::vector<int64_t> pushed;       // pushed before the first poll
  std::optional<int64_t> failing;    // its recording fails, once, in the first delivery
  bool failing_on_push = false;      // ... by push rather than by the pull
  std::optional<int64_t> pushed_during_catch_up;  // logged and pushed after the first poll

  friend void PrintTo(const FloorCase& c, std::ostream* out) { *out << c.name; }
};

class FloorTest : public ScanOnceTest, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(FloorTest, EveryHeldScanIsRecordedOnce) {
  const FloorCase& c = GetParam();
  log.add_scans(1, c.log_last);
  set_floor(door, c.floor);
  if (c.failing && c.failing_on_push) fail_recording_of(*c.failing);
  for (int64_t serial : c.pushed) {
    push(serial, kScanDay, serial == kForgedSerial ? "99" : "17", !(c.failing_on_push && c.failing == serial));
  }
  if (c.failing && c.failing_on_push) end_failures();

  if (c.failing && !c.failing_on_push) fail_recording_of(*c.failing);
  Result<sync::PollSummary> first = poll(door);
  ASSERT_TRUE(first.ok()) << first.error().detail;
  if (c.failing && !c.failing_on_push) {
    EXPECT_EQ(raw_rows_of(*c.failing), 0);
    end_failures();
  }
  int64_t last = c.log_last;
  if (c.pushed_during_catch_up) {
    last = *c.pushed_during_catch_up;
    log.add_scans(c.log_last + 1, last);
    push(last);
  }
  poll_until_quiet(door);

  expect_each_once(c.floor + 1, last);
  int64_t expected = last - c.floor;
  for (int64_t serial : c.pushed) {
    if (serial == kForgedSerial) {
      EXPECT_EQ(raw_rows_of(serial), 1) << "the forged scan is kept";
      ++expected;
    }
  }
  EXPECT_EQ(raw_rows(), expected);
  EXPECT_EQ(visits(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, FloorTest,
    ::testing::Values(
        FloorCase{"live_push_during_catch_up", 700, 100, {}, std::nullopt, false, 701},
        FloorCase{"push_before_the_first_poll_after_a_restart", 200, 100, {200}},
        FloorCase{"recording_fails_during_a_pull", 505, 500, {}, 503},
        FloorCase{"recording_fails_on_the_listener_below_a_later_push", 505, 500, {503, 504}, 503, true},
        FloorCase{"forged_huge_serial_from_the_terminal_address", 520, 500, {kForgedSerial}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanOnceTest, ANewTerminalUnderAReusedRowIdKeepsItsScans) {
  log.add_scans(1, 5);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 5);
  remove_device(door);

  FakeTerminal::Options other_unit;
  other_unit.serial_number = "DS-K1T671M20240202BBWRF00000002";
  FakeTerminal replacement(other_unit);
  FakeAcsEventLog replacement_log(replacement);
  replacement_log.add_scans(1, 5, "17", kOtherDay);
  add_device_with_id(door, "device-1-again", replacement);
  push(5, kOtherDay);  // before the new row's first poll
  poll_until_quiet(door);

  expect_each_once(1, 5);
  expect_each_once(1, 5, kOtherDay);
  EXPECT_EQ(visits(), 10);
}

TEST_F(ScanOnceTest, OneTerminalSavedAsTwoRowsRecordsEachScanOnce) {
  // The same unit under another protocol: the listener finds the first row
  // by address, the second row's alert stream delivers too. The stream has
  // read the unit's identity before it opened.
  const int64_t twin = desk.add_device("127.0.0.1");
  connect(twin, terminal);
  desk.exec("UPDATE devices SET protocol = 'https', https_port = http_port,"
            " serial_number = 'DS-K1T341AMF20230101AAWRF00000001' WHERE id = " + std::to_string(twin));
  poll_until_quiet(door);  // the desk has reached the unit before
  log.add_scans(1, 3);
  for (int64_t serial = 1; serial <= 3; ++serial) {
    push(serial);
    stream(twin, serial);
  }
  poll_until_quiet(door);

  expect_each_once(1, 3);
  EXPECT_EQ(raw_rows(), 3);
  EXPECT_EQ(visits(), 3);
}

TEST_F(ScanOnceTest, ARemovedAndReAddedTerminalImportsNothingTwice) {
  log.add_scans(1, 300);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 240);
  remove_device(door);

  const int64_t again = desk.add_device("127.0.0.1");
  connect(again, terminal);
  poll_until_quiet(again);
  EXPECT_EQ(visits(), 240);

  log.add_scans(301, 305);
  push(305);
  poll_until_quiet(again);
  expect_each_once(61, 305);
  EXPECT_EQ(visits(), 245);
}

TEST_F(ScanOnceTest, AScanPushedBeforeTheTerminalIsFirstReachedIsNotRecordedTwice) {
  log.add_scans(1, 5);
  push(5);
  poll_until_quiet(door);
  expect_each_once(1, 5);
  EXPECT_EQ(visits(), 5);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference NOT LIKE"
                       " 'terminal:DS-K1T341AMF20230101AAWRF00000001:%'"),
            0);
}

TEST_F(ScanOnceTest, ARowGivenItsSerialNumberElsewhereKnowsWhatItRecordedBefore) {
  log.add_scans(1, 5);
  push(5);
  // Written by a terminal command rather than learned by a poll or a stream.
  desk.exec("UPDATE devices SET serial_number = 'DS-K1T341AMF20230101AAWRF00000001' WHERE id = 1");
  poll_until_quiet(door);
  expect_each_once(1, 5);
  EXPECT_EQ(visits(), 5);
}

// A terminal whose event log is reset numbers its scans from 1 again.
struct ResetCase {
  const char* name;
  int64_t new_log_last;
  std::vector<int64_t> pushed;  // of the new log, before the poll that sees the reset

  friend void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }
};

class ResetTest : public ScanOnceTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, TheNewLogIsRecordedBesideTheOld) {
  const ResetCase& c = GetParam();
  log.add_scans(1, 50);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 50);

  log.clear();
  log.add_scans(1, c.new_log_last, "17", kOtherDay);
  for (int64_t serial : c.pushed) push(serial, kOtherDay);
  poll_until_quiet(door);

  expect_each_once(1, 50);
  expect_each_once(1, c.new_log_last, kOtherDay);
  EXPECT_EQ(raw_rows(), 50 + c.new_log_last);
  EXPECT_EQ(visits(), 50 + c.new_log_last);

  // Later scans of the new log go on from there.
  log.add_scans(c.new_log_last + 1, c.new_log_last + 2, "17", kOtherDay);
  push(c.new_log_last + 2, kOtherDay);
  poll_until_quiet(door);
  expect_each_once(1, c.new_log_last + 2, kOtherDay);
  EXPECT_EQ(visits(), 52 + c.new_log_last);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ResetTest,
                         ::testing::Values(ResetCase{"seen_while_running", 20, {3, 20}},
                                           ResetCase{"new_log_already_past_the_floor", 80, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The five scans of a log that was reset on the evening of kOtherDay.
const std::vector<LoggedScan> kResetLogScans = {{1, "18", "2026-03-15T20:00:00+02:00"},
                                                {2, "18", "2026-03-15T20:01:00+02:00"},
                                                {3, "18", "2026-03-15T20:02:00+02:00"},
                                                {4, "17", "2026-03-15T20:03:00+02:00"},
                                                {5, "17", "2026-03-15T20:10:00+02:00"}};

// How a pushed scan reaches the desk.
enum class PushRoad { Listener, AlertStream };
std::string road_name(PushRoad road) { return road == PushRoad::Listener ? "listener" : "alert_stream"; }
void PrintTo(PushRoad road, std::ostream* out) { *out << road_name(road); }

class PushedResetTest : public ScanOnceTest, public ::testing::WithParamInterface<PushRoad> {
 protected:
  void SetUp() override {
    Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error().detail;
    listener_.emplace(std::move(bound).value());
    server_ = std::thread([this] { listener_->serve(desk.state()); });
  }
  void TearDown() override {
    if (!listener_) return;
    listener_->stop();
    server_.join();
  }

  // Delivers a scan as the terminal does: posted to the listener, which
  // acknowledges it once the inbox holds it, or read from the alert stream.
  void deliver(const LoggedScan& scan) {
    const std::string object =
        event_notification({.serial = scan.serial, .employee_no = scan.employee_no, .time = scan.time});
    if (GetParam() == PushRoad::Listener) {
      const std::optional<std::string> reply = post_event_to_listener(listener_->port(), object);
      ASSERT_TRUE(reply.has_value());
      EXPECT_NE(reply->find("\"serialNo\":" + std::to_string(scan.serial) + "}"), std::string::npos) << *reply;
    } else {
      Status taken = hikvision::take_in_pushed_events(desk.state(), hikvision::EventChannel::AlertStream, door, {object});
      ASSERT_TRUE(taken.ok()) << taken.error().detail;
    }
  }

  std::optional<hikvision::EventListener> listener_;
  std::thread server_;
};

TEST_P(PushedResetTest, EveryScanOfTheNewLogIsRecordedOnceWhenItIsPushed) {
  desk.add_member({17, "Ana", true, "Active", "active", std::nullopt});
  desk.add_member({18, "Bea", true, "Active", "active", std::nullopt});
  FakePersonStore persons{terminal};
  log.add_scans(1, 3);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 3);

  reset_log(kResetLogScans);
  for (const LoggedScan& scan : kResetLogScans) deliver(scan);
  ASSERT_TRUE(desk.record_inbox());  // what the recorder does before any poll

  // Recorded as they arrived, in the new log, serials 1-3 too.
  for (const LoggedScan& scan : kResetLogScans) {
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events a JOIN device_events e ON e.source_reference ="
                         " a.raw_event_reference WHERE a.raw_event_reference LIKE 'terminal:%:log:1:serial:" +
                         std::to_string(scan.serial) + "' AND a.hikvision_employee_no = '" + scan.employee_no + "'"),
              1)
        << scan.serial;
  }
  EXPECT_EQ(visits(), 8);
  EXPECT_TRUE(eventually([&] { return persons.record("18").has_value(); })) << "member 18's next-scan prompt";

  Result<sync::PollSummary> pulled = poll(door);
  ASSERT_TRUE(pulled.ok()) << pulled.error().detail;
  EXPECT_EQ(pulled->fetched, 5u);
  EXPECT_EQ(pulled->recorded, 0u);
  EXPECT_EQ(pulled->duplicates, 5u);
  poll_until_quiet(door);
  EXPECT_EQ(raw_rows(), 8);
  EXPECT_EQ(visits(), 8);
  const std::string evening = " AND julianday(device_event_time) >= julianday('2026-03-15T20:00:00+02:00')";
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events WHERE palvex_user_id = 17 AND event_type = 'check_in'" +
                       evening),
            1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events WHERE palvex_user_id = 17" + evening), 2);
}

INSTANTIATE_TEST_SUITE_P(Roads, PushedResetTest, ::testing::Values(PushRoad::Listener, PushRoad::AlertStream),
                         [](const auto& info) { return road_name(info.param); });

// A reset whose first pushed scans lie above the floor cannot be seen when
// they arrive: they are recorded at once in the log the desk knows, and the
// pull of the new log recognises them (serial, person, logged time).
TEST_F(ScanOnceTest, ScansPushedAboveTheFloorBeforeTheResetIsSeenAreNotPulledAgain) {
  log.add_scans(1, 3);
  poll_until_quiet(door);
  reset_log(kResetLogScans);
  push_scans({kResetLogScans[3], kResetLogScans[4]});
  EXPECT_EQ(visits(), 5);

  Result<sync::PollSummary> pulled = poll(door);
  ASSERT_TRUE(pulled.ok()) << pulled.error().detail;
  EXPECT_EQ(pulled->recorded, 3u);
  EXPECT_EQ(pulled->duplicates, 2u);
  poll_until_quiet(door);
  expect_each_once(scans(1, 3, "17", kScanDay));
  expect_each_once(kResetLogScans);
  EXPECT_EQ(visits(), 8);
}

// A log that the pull found reset first: late deliveries of its scans and of
// the old log's are known, and new scans are recorded in it.
TEST_F(ScanOnceTest, PushesAfterThePullSawTheResetAreRecordedOnce) {
  log.add_scans(1, 3);
  poll_until_quiet(door);
  reset_log(kResetLogScans);
  poll_until_quiet(door);
  ASSERT_EQ(rows_in_log(1), 5);

  push_scan(kResetLogScans[3]);             // the new log's, delivered late
  push_scan(scans(2, 2, "17", kScanDay)[0]);  // the old log's, delivered late
  const LoggedScan next{6, "17", "2026-03-15T20:30:00+02:00"};
  add_to_log({next});
  push_scan(next);
  poll_until_quiet(door);

  expect_each_once(scans(1, 3, "17", kScanDay));
  expect_each_once(kResetLogScans);
  expect_each_once({next});
  EXPECT_EQ(rows_in_log(2), 0) << "no further log was started";
  EXPECT_EQ(visits(), 9);
}

// A second reset, seen by the pull between the two or not: each log's scans
// once, each log under its own name.
class SecondResetTest : public ScanOnceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondResetTest, EachLogIsRecordedOnce) {
  const bool polled_between = GetParam();
  log.add_scans(1, 3);
  poll_until_quiet(door);

  const std::vector<LoggedScan> second = scans(1, 3, "18", kOtherDay);
  reset_log(second);
  push_scans(second);
  if (polled_between) poll_until_quiet(door);

  const std::vector<LoggedScan> third = scans(1, 2, "19", kThirdDay);
  reset_log(third);
  push_scans(third);
  EXPECT_EQ(rows_in_log(2), 2) << "recorded when pushed";
  poll_until_quiet(door);

  expect_each_once(scans(1, 3, "17", kScanDay));
  expect_each_once(second);
  expect_each_once(third);
  EXPECT_EQ(rows_in_log(1), 3);
  EXPECT_EQ(rows_in_log(2), 2);
  EXPECT_EQ(visits(), 8);

  // The third log goes on from there.
  const std::vector<LoggedScan> later = scans(3, 4, "19", kThirdDay);
  add_to_log(later);
  push_scan(later.back());
  poll_until_quiet(door);
  expect_each_once(later);
  EXPECT_EQ(visits(), 10);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SecondResetTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "polled_between" : "both_seen_by_pushes");
});

// A push at or below the floor is compared with what the desk holds at that
// serial. Held nowhere (the pull passed it over), held under an older
// reference, or held without a payload to compare: no new log, nothing twice.
enum class HeldAs { Nowhere, OlderReference, NoPayload, RowName };

struct HeldCase {
  const char* name;
  HeldAs held;
  friend void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }
};

class HeldBelowFloorTest : public ScanOnceTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void store_old_row(const std::string& reference, const std::string& payload) {
    desk.exec("INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json,"
              " processed, created_at) VALUES (1, 'u2', '" + reference + "', 'access', '" + scan_time(2) + "', '" +
              payload + "', 1, 'x'); INSERT INTO attendance_events(event_uuid, device_id, event_type, access_result,"
              " device_event_time, received_at, raw_event_reference, created_at) VALUES ('a2', 1, 'check_in', 'allowed', '" +
              scan_time(2) + "', 'x', '" + reference + "', 'x');");
  }
};

TEST_P(HeldBelowFloorTest, APushThePullHasPassedStartsNoLog) {
  LoggedScan pushed = scans(2, 2, "17", kScanDay)[0];
  int64_t expected_rows = 4;
  switch (GetParam().held) {
    case HeldAs::Nowhere:  // a floor from before: serials 1-100 were never read
      log.add_scans(1, 103);
      set_floor(door, 100);
      pushed = scans(50, 50, "17", kScanDay)[0];
      expected_rows = 3;
      break;
    case HeldAs::OlderReference:
      log.add_scans(1, 4);
      store_old_row("serial:2", acs_event_entry(2, "17", scan_time(2)).dump());
      set_floor(door, 2);
      expected_rows = 3;
      break;
    case HeldAs::NoPayload:  // nothing to compare the push with, so not even another scan opens a log
      log.add_scans(1, 4);
      store_old_row("device:1:serial:2", "{}");
      set_floor(door, 2);
      pushed = {2, "18", "2026-03-15T20:00:00+02:00"};
      expected_rows = 3;
      break;
    case HeldAs::RowName:  // pushed before the row knew its unit, named by a command since
      log.add_scans(1, 4);
      push_scan(pushed);
      desk.exec("UPDATE devices SET serial_number = 'DS-K1T341AMF20230101AAWRF00000001' WHERE id = 1");
      poll_until_quiet(door);
      break;
  }
  push_scan(pushed);
  poll_until_quiet(door);
  push_scan(pushed);

  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference LIKE '%:log:%'"), 0);
  const std::string state = desk.text("SELECT value FROM sync_state WHERE key LIKE 'event_log_%'");
  EXPECT_NE(state.find("\"log\":0"), std::string::npos) << state;
  EXPECT_EQ(raw_rows(), expected_rows);
  EXPECT_EQ(visits(), expected_rows);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HeldBelowFloorTest,
                         ::testing::Values(HeldCase{"held_nowhere", HeldAs::Nowhere},
                                           HeldCase{"held_under_an_older_reference", HeldAs::OlderReference},
                                           HeldCase{"held_without_a_payload", HeldAs::NoPayload},
                                           HeldCase{"held_under_the_row_name", HeldAs::RowName}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reset log whose first serials the desk holds nowhere: older than the
// first pull, or removed by retention. Its scans, logged after the floor's,
// are recorded when pushed; an old scan at such a serial is still left to
// the pull.
struct UnheldCase {
  const char* name;
  int64_t old_log_last;
  bool retention_removed;
  friend void PrintTo(const UnheldCase& c, std::ostream* out) { *out << c.name; }
};

class UnheldResetTest : public ScanOnceTest, public ::testing::WithParamInterface<UnheldCase> {};

TEST_P(UnheldResetTest, TheNewLogIsRecordedWhenItIsPushed) {
  log.add_scans(1, GetParam().old_log_last);
  poll_until_quiet(door);
  if (GetParam().retention_removed) desk.exec("DELETE FROM attendance_events; DELETE FROM device_events;");
  const int64_t held = visits();

  push_scan(scans(1, 1, "17", kScanDay)[0]);  // the old log's, delivered late
  EXPECT_EQ(visits(), held);
  EXPECT_EQ(rows_in_log(1), 0);

  reset_log(kResetLogScans);
  push_scans(kResetLogScans);
  EXPECT_EQ(rows_in_log(1), 5) << "recorded when pushed";
  EXPECT_EQ(visits(), held + 5);

  poll_until_quiet(door);
  expect_each_once(kResetLogScans);
  EXPECT_EQ(rows_in_log(1), 5);
  EXPECT_EQ(visits(), held + 5);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UnheldResetTest,
                         ::testing::Values(UnheldCase{"older_than_the_first_pull", 300, false},
                                           UnheldCase{"removed_by_retention", 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A scan pushed at a held serial with another scan, while the terminal's log
// was not reset (a scan that is not the terminal's own): the pull finds the
// log as it was and goes on from its floor, without reading it all again.
TEST_F(ScanOnceTest, ALogThatAPushTookForResetIsReadOnFromItsFloorWhenItWasNot) {
  log.add_scans(1, 300);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 240);

  push_scan({100, "99", "2026-03-15T20:00:00+02:00"});
  ASSERT_EQ(rows_in_log(1), 1);
  log.add_scans(301, 302);
  poll_until_quiet(door);

  expect_each_once(61, 302);
  EXPECT_EQ(raw_rows_of(1), 0) << "the log was read again from its start";
  EXPECT_EQ(raw_rows(), 243);
  EXPECT_EQ(visits(), 243);
}

// A push that starts the next log while a poll is reading the old one: the
// poll stores what it read under the old log, so the new log's scans with
// the same serials are not taken for them.
TEST_F(ScanOnceTest, APollReadingWhileAPushStartsTheNextLogKeepsBothLogsApart) {
  log.add_scans(1, 3);
  poll_until_quiet(door);
  log.add_scans(4, 5);
  std::atomic<bool> pushed{false};
  terminal.before_answering([&](const FakeRequest& request) {
    if (request.path.find("AcsEvent") == std::string::npos || pushed.exchange(true)) return;
    push_scan(kResetLogScans[0]);  // the log is reset just after this search is answered
  });
  Result<sync::PollSummary> racing = poll(door);
  ASSERT_TRUE(racing.ok()) << racing.error().detail;
  terminal.before_answering(nullptr);
  ASSERT_EQ(rows_in_log(1), 1);

  reset_log(kResetLogScans);
  poll_until_quiet(door);
  expect_each_once(scans(1, 5, "17", kScanDay));
  expect_each_once(kResetLogScans);
  EXPECT_EQ(visits(), 10);
}

// The same log given again in another offset, as after the terminal's zone
// was set: not a reset, so nothing is recorded twice.
struct OffsetCase {
  const char* name;
  std::string (*retimed)(int64_t serial);  // the time the log now gives `serial`
  friend void PrintTo(const OffsetCase& c, std::ostream* out) { *out << c.name; }
};

class ZoneChangeTest : public ScanOnceTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(ZoneChangeTest, OldEntriesInANewOffsetAreNotALogReset) {
  log.add_scans(1, 50);
  poll_until_quiet(door);
  ASSERT_EQ(visits(), 50);

  log.clear();
  for (int64_t serial = 1; serial <= 51; ++serial)
    log.add_entry(acs_event_entry(serial, "17", GetParam().retimed(serial)));
  push_scan({10, "17", GetParam().retimed(10)});  // delivered again in the new offset
  push_scan({51, "17", GetParam().retimed(51)});
  poll_until_quiet(door);
  push_scan({51, "17", GetParam().retimed(51)});

  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events WHERE source_reference LIKE '%:log:%'"), 0);
  EXPECT_EQ(raw_rows(), 51);
  EXPECT_EQ(visits(), 51);
}

// scan_time gives 06:MM:00+02:00 to the serials below 60.
std::string same_instant_at_plus_three(int64_t serial) {
  std::string time = scan_time(serial);
  return time.replace(11, 2, "07").replace(19, 6, "+03:00");
}
std::string same_wall_clock_at_plus_three(int64_t serial) { return scan_time(serial).replace(19, 6, "+03:00"); }

INSTANTIATE_TEST_SUITE_P(Offsets, ZoneChangeTest,
                         ::testing::Values(OffsetCase{"same_instant", same_instant_at_plus_three},
                                           OffsetCase{"same_wall_clock", same_wall_clock_at_plus_three}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanOnceTest, EventsStoredUnderTheOlderReferencesAreStillKnown) {
  // Rows of earlier versions: "serial:N" before references named their
  // terminal, "device:{id}:serial:N" after.
  desk.exec(
      "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json,"
      " processed, created_at) VALUES"
      " (1, 'u501', 'serial:501', 'access', '2026-03-14T14:21:00+02:00', '{}', 1, '2026-03-14T14:21:00+02:00'),"
      " (1, 'u502', 'device:1:serial:502', 'access', '2026-03-14T14:22:00+02:00', '{}', 1,"
      " '2026-03-14T14:22:00+02:00');"
      "INSERT INTO attendance_events(event_uuid, device_id, event_type, access_result, device_event_time,"
      " received_at, raw_event_reference, created_at) VALUES"
      " ('a501', 1, 'check_in', 'allowed', '2026-03-14T14:21:00+02:00', 'x', 'serial:501', 'x'),"
      " ('a502', 1, 'check_out', 'allowed', '2026-03-14T14:22:00+02:00', 'x', 'device:1:serial:502', 'x');");
  set_floor(door, 500);
  log.add_scans(490, 503);
  poll_until_quiet(door);
  EXPECT_EQ(raw_rows(), 3);
  EXPECT_EQ(visits(), 3);
  expect_each_once(503, 503);
}

}  // namespace
}  // namespace palvex::testing
