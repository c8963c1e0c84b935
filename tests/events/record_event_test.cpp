/*
 * Records events and checks the rows they leave: a raw row in device_events and, for an access
 * attempt with a person, a visit in attendance_events and an upload item in sync_queue. The raw
 * row's source reference ties them together and is how a repeated delivery is recognised. Rows and
 * settings last for the whole test, so tables of cases use new serials and mostly new employees to
 * keep one case from affecting the next, and many checks read the newest row by id.
 */
#include <gtest/gtest.h>

#include <vector>

#include "db/store.h"
#include "hikvision/event_reference.h"
#include "record_fixture.h"
#include "util/time.h"

namespace palvex::testing {
namespace {

using hikvision::RecordOutcome;

TEST_F(RecordingTest, WritesTheRawEventTheVisitAndTheUploadItem) {
  desk.add_member({.palvex_user_id = 17, .name = "Ana"});
  EXPECT_EQ(outcome_of({.serial = 42, .employee_no = "17", .time = morning(0)}, door), RecordOutcome::Recorded);

  // The reference joins the terminal and its serial. The visit repeats it in raw_event_reference,
  // which links the visit back to its raw event.
  EXPECT_EQ(desk.text("SELECT source_reference || ' ' || event_type || ' ' || processed FROM device_events"),
            "row:device-1:serial:42 access 1");
  EXPECT_EQ(desk.text("SELECT json_extract(payload_json, '$.AccessControllerEvent.serialNo') FROM device_events"),
            "42");
  EXPECT_EQ(desk.text("SELECT event_type || ' ' || verification_type || ' ' || access_result || ' ' ||"
                      " device_event_time || ' ' || raw_event_reference || ' ' || cloud_sync_status"
                      " FROM attendance_events"),
            "check_in face allowed 2026-03-14T09:00:00+02:00 row:device-1:serial:42 pending");
  // An allowed visit has a NULL reason, which desk.text reports as <null>, not an empty string.
  EXPECT_EQ(desk.text("SELECT denial_reason FROM attendance_events"), "<null>");
  // The upload item carries the visit's uuid and no copy of its data; the join also proves that
  // the uuid belongs to a stored visit.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_queue q JOIN attendance_events a ON q.entity_id = a.event_uuid"
                       " WHERE q.queue_type = 'cloud_attendance' AND q.entity_type = 'attendance'"
                       " AND q.payload_json = json_object('event_uuid', a.event_uuid)"),
            1);
}

TEST_F(RecordingTest, SuppressesScansInsideTheDuplicateWindow) {
  const int64_t other_door = desk.add_device("127.0.0.3");
  struct Case {
    const char* setting;  // nullptr: the setting is missing
    int seconds_later;
    bool other_method;
    bool other_terminal;
    bool duplicate;
  };
  // The window includes its last second: with 7, a scan 7 seconds later is suppressed and one 8
  // seconds later is not. A missing or unreadable setting means 2, 0 is raised to 1, and 100 is
  // cut to 15. It also reaches backwards, as -2 shows, for scans that arrive out of order. A
  // different method or terminal is enough to make a scan count as new.
  const std::vector<Case> cases = {
      {nullptr, 1, false, false, true},   {nullptr, 2, false, false, true},   {nullptr, 3, false, false, false},
      {nullptr, -2, false, false, true},  {nullptr, 1, true, false, false},   {nullptr, 1, false, true, false},
      {"0", 1, false, false, true},       {"0", 2, false, false, false},      {"100", 15, false, false, true},
      {"100", 16, false, false, false},   {"abc", 2, false, false, true},     {"abc", 3, false, false, false},
      {"7", 7, false, false, true},       {"7", 8, false, false, false},      {"15", 0, true, true, false},
  };
  int64_t serial = 1000;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    if (c.setting) {
      desk.set_setting("duplicate_window_secs", c.setting);
    } else {
      desk.exec("DELETE FROM settings WHERE key = 'duplicate_window_secs'");
    }
    const int64_t member = 100 + static_cast<int64_t>(i);
    const std::string employee = std::to_string(member);
    // Cases start ten minutes apart and each has its own member. Case 0 scans at 100 and 101
    // seconds and case 1 starts at 700, far outside even the widest window of 15 seconds.
    const int base = 600 * static_cast<int>(i) + 100;
    EXPECT_EQ(outcome_of({.serial = ++serial, .employee_no = employee, .time = morning(base)}, door),
              RecordOutcome::Recorded);
    EventFields second{.serial = ++serial, .employee_no = employee, .time = morning(base + c.seconds_later)};
    if (c.other_method) {
      // Both the code and the mode change, so the second scan is still a granted attempt, but by
      // card where the first was by face.
      second.minor = 1;
      second.verify_mode = "card";
    }
    EXPECT_EQ(outcome_of(second, c.other_terminal ? other_door : door),
              c.duplicate ? RecordOutcome::AlreadyRecorded : RecordOutcome::Recorded);
    EXPECT_EQ(attendance_of(member), c.duplicate ? 1 : 2);
    // The suppressed scan's raw event is kept and marked dealt with.
    EXPECT_EQ(desk.count("SELECT processed FROM device_events WHERE source_reference LIKE '%:serial:" +
                         std::to_string(serial) + "'"),
              1);
  }
}

TEST_F(RecordingTest, AlternatesCheckInAndOutByModeAndDay) {
  struct Scan {
    std::string time;
    bool granted;
    const char* expected;
  };
  // The scans of a flow belong to one employee and run in order, because each expected type
  // depends on the visits before it.
  struct Flow {
    const char* mode;
    const char* direction;
    std::vector<Scan> scans;
  };
  // A denied scan does not turn the alternation: in, denied, then out. A new day starts with a
  // check-in, and the day is taken after conversion: 23:40+00:00 on the 14th is 01:40+02:00 on the
  // 15th, so it follows the 00:30 check-in as a check-out. Empty and unknown modes act as toggle,
  // and so does device_direction when the direction is neither entrance nor exit in exactly that
  // spelling.
  const std::vector<Flow> flows = {
      {"toggle", "both",
       {{morning(0), true, "check_in"}, {morning(60), false, "denied"}, {morning(120), true, "check_out"},
        {morning(180), true, "check_in"}}},
      {"toggle", "entrance",  // the terminal's direction plays no part
       {{"2026-03-14T23:59:00+02:00", true, "check_in"}, {"2026-03-15T00:01:00+02:00", true, "check_in"},
        {"2026-03-15T00:05:00+02:00", true, "check_out"}}},
      {"toggle", "both",  // the day is the event's own date in the desk's offset
       {{"2026-03-15T00:30:00+02:00", true, "check_in"}, {"2026-03-14T23:40:00+00:00", true, "check_out"}}},
      {"", "both", {{morning(0), true, "check_in"}, {morning(60), true, "check_out"}}},
      {"weekly", "both", {{morning(0), true, "check_in"}, {morning(60), true, "check_out"}}},
      {"entrance_only", "exit", {{morning(0), true, "check_in"}, {morning(60), true, "check_in"}}},
      {"exit_only", "entrance", {{morning(0), true, "check_out"}, {morning(60), true, "check_out"}}},
      {"device_direction", "entrance", {{morning(0), true, "check_in"}, {morning(60), true, "check_in"}}},
      {"device_direction", "exit", {{morning(0), true, "check_out"}, {morning(60), true, "check_out"}}},
      {"device_direction", "both", {{morning(0), true, "check_in"}, {morning(60), true, "check_out"}}},
      {"device_direction", "Entrance", {{morning(0), true, "check_in"}, {morning(60), true, "check_out"}}},
  };
  int64_t serial = 0;
  for (std::size_t f = 0; f < flows.size(); ++f) {
    const Flow& flow = flows[f];
    desk.set_setting("attendance_mode", flow.mode);
    // Many flows reuse the same times, so a new employee keeps the earlier flows' visits from
    // suppressing a scan or turning its direction.
    const std::string employee = std::to_string(200 + f);
    for (std::size_t s = 0; s < flow.scans.size(); ++s) {
      const Scan& scan = flow.scans[s];
      SCOPED_TRACE(std::string(flow.mode) + "/" + flow.direction + " scan " + std::to_string(s));
      EventFields fields{.serial = ++serial, .employee_no = employee, .time = scan.time, .minor = scan.granted ? 75 : 76};
      // The direction is handed over with the event here; the device row is left as it is.
      EXPECT_EQ(outcome_of(fields, door, flow.direction), RecordOutcome::Recorded);
      EXPECT_EQ(desk.text("SELECT event_type FROM attendance_events ORDER BY id DESC LIMIT 1"), scan.expected);
    }
  }
}

TEST_F(RecordingTest, EntranceOnlyCheckInsCarryASession) {
  desk.set_setting("attendance_mode", "entrance_only");
  // The length is held between 15 and 720 minutes, so 5 becomes 15 and 1000 becomes 720, which
  // ends a 09:00 visit at 21:00. Unreadable text gives 90.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"90", "90 2026-03-14T10:30:00+02:00"},
      {"5", "15 2026-03-14T09:15:00+02:00"},
      {"1000", "720 2026-03-14T21:00:00+02:00"},
      {"x", "90 2026-03-14T10:30:00+02:00"},
  };
  int64_t serial = 0;
  for (const auto& [setting, expected] : cases) {
    desk.set_setting("session_duration_mins", setting);
    ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = std::to_string(300 + serial), .time = morning(0)}, door),
              RecordOutcome::Recorded);
    EXPECT_EQ(desk.text("SELECT session_duration_mins || ' ' || session_ends_at FROM attendance_events"
                        " ORDER BY id DESC LIMIT 1"),
              expected)
        << setting;
  }
  // A time that cannot be parsed still gets its duration, but no end can be worked out from it.
  ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = "398", .time = "not a time"}, door), RecordOutcome::Recorded);
  // In SQL, joining text with a NULL gives NULL for the whole, so coalesce is needed to see the
  // two columns apart.
  EXPECT_EQ(desk.text("SELECT session_duration_mins || ' ' || coalesce(session_ends_at, 'none')"
                      " FROM attendance_events ORDER BY id DESC LIMIT 1"),
            "90 none");
  // A check-out opens no session, so both columns stay NULL.
  desk.set_setting("attendance_mode", "exit_only");
  ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = "399", .time = morning(0)}, door), RecordOutcome::Recorded);
  EXPECT_EQ(desk.text("SELECT coalesce(session_duration_mins, 'none') || ' ' || coalesce(session_ends_at, 'none')"
                      " FROM attendance_events ORDER BY id DESC LIMIT 1"),
            "none none");
}

std::string yesterday() {
  // Counts back from the current clock, so the membership has run out whatever day the test runs.
  return util::date_key_of(util::to_local(util::local_now().unix_seconds - 86400));
}

TEST_F(RecordingTest, RecordsDenialsWithTheDesksReason) {
  struct Case {
    std::optional<MemberRow> member;
    std::string employee_no;
    int64_t minor;
    const char* reason;
    const char* palvex_user_id;
  };
  // The member row decides the reason when access_allowed is false. Member 402 is barred and
  // suspended, so the account is named; 403 is suspended but allowed, so code 76 decides. Member
  // 404 shows that an expired membership outranks code 6, which by itself gives No permission, as
  // for 407.
  const std::vector<Case> cases = {
      {std::nullopt, "401", 76, "Face not recognized", "401"},
      {MemberRow{.palvex_user_id = 402, .access_allowed = false, .account_status = "SUSPENDED"}, "402", 76,
       "Inactive account", "402"},
      {MemberRow{.palvex_user_id = 403, .access_allowed = true, .account_status = "suspended"}, "403", 76,
       "Face not recognized", "403"},
      {MemberRow{.palvex_user_id = 404, .access_allowed = false, .valid_until = yesterday()}, "404", 6,
       "Expired membership", "404"},
      {MemberRow{.palvex_user_id = 405, .access_allowed = false, .membership_status = "Frozen"}, "405", 0,
       "Inactive membership", "405"},
      {std::nullopt, "A406", 76, "Face not recognized", "<null>"},
      {std::nullopt, "407", 6, "No permission", "407"},
  };
  int64_t serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.employee_no);
    if (c.member) desk.add_member(*c.member);
    ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = c.employee_no, .minor = c.minor}, door),
              RecordOutcome::Recorded);
    EXPECT_EQ(desk.text("SELECT event_type || ' ' || access_result || ' ' || denial_reason FROM attendance_events"
                        " ORDER BY id DESC LIMIT 1"),
              std::string("denied denied ") + c.reason);
    // The id comes from the employee number and needs no member row: 401 has none and still gets
    // its id, while A406 is not a number and is stored without one.
    EXPECT_EQ(desk.text("SELECT palvex_user_id FROM attendance_events ORDER BY id DESC LIMIT 1"), c.palvex_user_id);
  }
}

TEST_F(RecordingTest, ReadsEmployeeNumbersStrictly) {
  struct Case {
    std::string employee_no;
    std::string name;
    RecordOutcome outcome;
    const char* palvex_user_id;
  };
  // A plus sign and leading zeros are accepted, but a leading blank, a letter or a number too
  // large for 64 bits gives no id. The visit is still recorded, since the person is known by
  // number or name. Only when both are blank does the event stay a raw row.
  const std::vector<Case> cases = {
      {"17", "", RecordOutcome::Recorded, "17"},
      {"+18", "", RecordOutcome::Recorded, "18"},
      {"007", "", RecordOutcome::Recorded, "7"},
      {" 19", "", RecordOutcome::Recorded, "<null>"},
      {"A17", "", RecordOutcome::Recorded, "<null>"},
      {"", "Ana", RecordOutcome::Recorded, "<null>"},
      {"99999999999999999999", "", RecordOutcome::Recorded, "<null>"},
      {"", "  ", RecordOutcome::DeviceEventOnly, nullptr},
      {" ", "", RecordOutcome::DeviceEventOnly, nullptr},
  };
  int64_t serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.employee_no + "'");
    const int64_t before = desk.count("SELECT COUNT(*) FROM attendance_events");
    // Scans a minute apart stay clear of the duplicate window, so an outcome depends on the number
    // and name alone.
    ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = c.employee_no, .time = morning(60 * serial), .name = c.name},
                         door),
              c.outcome);
    // A null pointer marks a case that must leave no visit; the text <null> stands for a visit
    // without an id.
    if (!c.palvex_user_id) {
      EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), before);
      EXPECT_EQ(desk.count("SELECT processed FROM device_events ORDER BY id DESC LIMIT 1"), 1);
      continue;
    }
    EXPECT_EQ(desk.text("SELECT palvex_user_id FROM attendance_events ORDER BY id DESC LIMIT 1"), c.palvex_user_id);
    // The number is kept as it was sent, so 007 stays 007 although the id is 7.
    EXPECT_EQ(desk.text("SELECT hikvision_employee_no FROM attendance_events ORDER BY id DESC LIMIT 1"),
              c.employee_no);
  }
}

TEST_F(RecordingTest, KeepsNonAccessEventsAsRawEventsOnce) {
  EXPECT_EQ(outcome_of({.serial = 5, .minor = 22}, door), RecordOutcome::DeviceEventOnly);
  EXPECT_EQ(outcome_of({.serial = 5, .minor = 22}, door), RecordOutcome::AlreadyRecorded);
  // Minor 1 counts as an access attempt elsewhere in these tests; under major 3 it does not, so
  // both codes have to match.
  EXPECT_EQ(outcome_of({.serial = 6, .minor = 1, .major = 3}, door), RecordOutcome::DeviceEventOnly);
  // Each entry is the type followed by the processed flag. There are two, not three, because the
  // repeat of serial 5 added no row, and both are marked done since no visit is to follow.
  EXPECT_EQ(desk.text("SELECT group_concat(event_type || processed, ',') FROM device_events"), "device1,device1");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 0);
}

TEST_F(RecordingTest, NormalisesTheTerminalsTimeToTheDesksOffset) {
  // The moment stays the same while the offset changes: 08:00+03:00 is 05:00 UTC, hence
  // 07:00+02:00. A time without an offset is taken as the desk's own, and text that cannot be
  // parsed is stored trimmed but otherwise unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-14T08:00:00+03:00", "2026-03-14T07:00:00+02:00"},
      {"2026-03-14T06:00:00Z", "2026-03-14T08:00:00+02:00"},
      {"2026-03-14 10:00:00", "2026-03-14T10:00:00+02:00"},
      {"  14/03/2026 10:00  ", "14/03/2026 10:00"},
  };
  int64_t serial = 0;
  for (const auto& [sent, stored] : cases) {
    ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = std::to_string(500 + serial), .time = sent}, door),
              RecordOutcome::Recorded);
    EXPECT_EQ(desk.text("SELECT event_time FROM device_events ORDER BY id DESC LIMIT 1"), stored) << sent;
    EXPECT_EQ(desk.text("SELECT device_event_time FROM attendance_events ORDER BY id DESC LIMIT 1"), stored) << sent;
  }
  ASSERT_EQ(outcome_of({.serial = ++serial, .employee_no = "599", .time = ""}, door), RecordOutcome::Recorded);
  const std::string arrival = desk.text("SELECT device_event_time FROM attendance_events ORDER BY id DESC LIMIT 1");
  EXPECT_TRUE(util::parse_timestamp(arrival)) << arrival;
  // Without a time from the terminal, the arrival time fills both columns with the same text.
  EXPECT_EQ(arrival, desk.text("SELECT received_at FROM attendance_events ORDER BY id DESC LIMIT 1"));
}

TEST_F(RecordingTest, EventsWithoutSerialAreKnownByTheirFields) {
  hikvision::AccessEvent pulled;
  pulled.employee_no = "17";
  pulled.event_time = morning(0);
  pulled.minor = 75;
  pulled.payload = {{"employeeNoString", "17"}};
  {
    // The braces give the connection back before record_access_event runs, which is handed the
    // whole state and has to reach the database through it.
    auto conn = desk.state()->db_conn.lock();
    Result<hikvision::TerminalIdentity> identity = hikvision::load_terminal_identity(*conn, door);
    ASSERT_TRUE(identity.ok());
    // With no serial to go by, the reference is built from the employee number, the time and the
    // codes 5 and 75, so the same event pulled twice yields the same reference.
    EXPECT_EQ(hikvision::source_reference(*identity, 0, pulled), "row:device-1:event:17:" + morning(0) + ":5:75");
  }
  using hikvision::EventOrigin;
  Result<RecordOutcome> first = hikvision::record_access_event(*desk.state(), door, "both", pulled, EventOrigin::Pulled);
  Result<RecordOutcome> again = hikvision::record_access_event(*desk.state(), door, "both", pulled, EventOrigin::Pulled);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(*first, RecordOutcome::Recorded);
  EXPECT_EQ(*again, RecordOutcome::AlreadyRecorded);
}

TEST_F(RecordingTest, TerminalsWithOverlappingSerialsAreRecordedApart) {
  const int64_t second_door = desk.add_device("127.0.0.3");
  // Each serial is used at both doors at the same second. The terminal's part of the reference
  // keeps them apart, so three serials give six visits.
  for (int64_t serial = 42; serial <= 44; ++serial) {
    const std::string time = morning(static_cast<int>(serial) * 60);
    EXPECT_EQ(outcome_of({.serial = serial, .employee_no = std::to_string(serial), .time = time}, door),
              RecordOutcome::Recorded);
    EXPECT_EQ(outcome_of({.serial = serial, .employee_no = std::to_string(100 + serial), .time = time}, second_door),
              RecordOutcome::Recorded);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM attendance_events"), 6);
  // A repeat at its own terminal is still recognised, even though the other door has used serial
  // 43 as well.
  EXPECT_EQ(outcome_of({.serial = 43, .employee_no = "43", .time = morning(43 * 60)}, door),
            RecordOutcome::AlreadyRecorded);
}

// Rows written before references named their terminal.
class LegacyReferenceTest : public RecordingTest {
 protected:
  void SetUp() override {
    // The SQL below writes device ids 1 and 2 outright, so this has to be the second device on the
    // desk. The seeded rows cover a finished event with its visit, one stored but never processed,
    // and one that belongs to the other terminal.
    second_door = desk.add_device("127.0.0.3");
    desk.exec(
        "INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time, payload_json,"
        " processed, created_at) VALUES"
        " (1, 'u1', 'serial:50', 'access', '2026-03-13T09:00:00+02:00', '{}', 1, '2026-03-13T09:00:00+02:00'),"
        " (1, 'u2', 'serial:7', 'access', '2026-03-13T09:00:00+02:00', '{}', 0, '2026-03-13T09:00:00+02:00'),"
        " (2, 'u3', 'serial:900', 'access', '2026-03-13T09:00:00+02:00', '{}', 1, '2026-03-13T09:00:00+02:00');"
        "INSERT INTO attendance_events(event_uuid, palvex_user_id, device_id, hikvision_employee_no, event_type,"
        " access_result, device_event_time, received_at, raw_event_reference, created_at) VALUES"
        " ('a1', 17, 1, '17', 'check_in', 'allowed', '2026-03-13T09:00:00+02:00', '2026-03-13T09:00:00+02:00',"
        " 'serial:50', '2026-03-13T09:00:00+02:00')");
  }
  int64_t second_door = 0;
};

TEST_F(LegacyReferenceTest, OldRowsCountOnlyForTheirOwnTerminal) {
  // The stored reference is the bare serial:50, while a new one would read row:device-1:serial:50.
  // The old form must be matched together with its row's device_id, or the second door's serial 50
  // would be lost as a repeat.
  EXPECT_EQ(outcome_of({.serial = 50, .employee_no = "17"}, door), RecordOutcome::AlreadyRecorded);
  EXPECT_EQ(outcome_of({.serial = 50, .employee_no = "18"}, second_door), RecordOutcome::Recorded);
  EXPECT_EQ(desk.text("SELECT raw_event_reference FROM attendance_events WHERE palvex_user_id = 18"),
            "row:device-2:serial:50");
}

// The floor an earlier version kept per row starts each terminal's log
// state; a terminal's state is its own.
TEST_F(LegacyReferenceTest, TheSerialFloorIsPerTerminal) {
  // The number at the end of each key is the device row id, which is how an old floor finds its
  // terminal.
  desk.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('device_last_serial_1', '60', 'x'),"
            " ('device_last_serial_2', '900', 'x')");
  auto conn = desk.state()->db_conn.lock();
  Result<hikvision::TerminalIdentity> first = hikvision::load_terminal_identity(*conn, door);
  Result<hikvision::TerminalIdentity> second = hikvision::load_terminal_identity(*conn, second_door);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(hikvision::read_event_log_state(*conn, *first).value_or({}).floor, 60);
  EXPECT_EQ(hikvision::read_event_log_state(*conn, *second).value_or({}).floor, 900);
  // Once a state is written it is read in place of the old value, so the first terminal moves from
  // 60 to 75 while the second still reads 900.
  ASSERT_TRUE(hikvision::write_event_log_state(*conn, *first, {0, 75, "2026-03-14T09:00:00+02:00"}).ok());
  EXPECT_EQ(hikvision::read_event_log_state(*conn, *first).value_or({}).floor, 75);
  EXPECT_EQ(hikvision::read_event_log_state(*conn, *second).value_or({}).floor, 900);
  EXPECT_FALSE(hikvision::load_terminal_identity(*conn, 99).ok());
}

TEST_F(LegacyReferenceTest, HealsOnlyARawEventThatWasNeverProcessed) {
  LogCapture log;
  // serial:7 stopped half-way: stored, never processed, no visit.
  EXPECT_EQ(outcome_of({.serial = 7, .employee_no = "21"}, door), RecordOutcome::Recorded);
  // The visit takes the old row's reference as it stands; one in the newer form would not lead
  // back to that row.
  EXPECT_EQ(desk.text("SELECT raw_event_reference FROM attendance_events WHERE palvex_user_id = 21"), "serial:7");
  EXPECT_EQ(desk.count("SELECT processed FROM device_events WHERE source_reference = 'serial:7'"), 1);
  EXPECT_TRUE(log.contains("healing device event that never created attendance"));
  // Healing sets processed to 1, so the same delivery now finds nothing left to repair and cannot
  // add a second visit.
  EXPECT_EQ(outcome_of({.serial = 7, .employee_no = "21"}, door), RecordOutcome::AlreadyRecorded);
}

TEST_F(RecordingTest, ASuppressedOrRemovedVisitStaysAway) {
  // A double scan: the second is suppressed, then delivered again by the other channel.
  ASSERT_EQ(outcome_of({.serial = 1, .employee_no = "17", .time = morning(0)}, door), RecordOutcome::Recorded);
  // One second lies within the default window of 2, so the visit is suppressed, but the raw row
  // for serial 2 is stored as processed. That row is what identifies the repeat on the next line.
  ASSERT_EQ(outcome_of({.serial = 2, .employee_no = "17", .time = morning(1)}, door), RecordOutcome::AlreadyRecorded);
  EXPECT_EQ(outcome_of({.serial = 2, .employee_no = "17", .time = morning(1)}, door), RecordOutcome::AlreadyRecorded);
  EXPECT_EQ(attendance_of(17), 1);

  // Staff remove the visit; the raw event stays and a later delivery must not bring it back.
  desk.exec("DELETE FROM attendance_events WHERE raw_event_reference = 'row:device-1:serial:1'");
  // The processed flag decides, not the missing visit. An unprocessed raw event without a visit is
  // healed, but here the flag is 1, so the gap is taken as intended.
  EXPECT_EQ(outcome_of({.serial = 1, .employee_no = "17", .time = morning(0)}, door), RecordOutcome::AlreadyRecorded);
  EXPECT_EQ(attendance_of(17), 0);
}

TEST_F(RecordingTest, AFailedRecordingLeavesNothingHalfWritten) {
  // The trigger fails the insert of the visit, while the raw row and the upload item are not
  // refused themselves. Their empty tables below therefore show that all three are undone
  // together.
  desk.exec("CREATE TRIGGER refuse BEFORE INSERT ON attendance_events BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  Result<RecordOutcome> failed = record({.serial = 9, .employee_no = "17"}, door);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().detail.find("disk is full"), std::string::npos);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM device_events"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_queue"), 0);

  desk.exec("DROP TRIGGER refuse");
  // The same event is Recorded and not AlreadyRecorded, because the failed attempt left no
  // reference behind that would make it look known.
  EXPECT_EQ(outcome_of({.serial = 9, .employee_no = "17"}, door), RecordOutcome::Recorded);
}

}  // namespace
}  // namespace palvex::testing
