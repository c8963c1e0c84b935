// Recording tests run on a desk whose local offset is fixed at UTC+02:00.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/event_desk.h"
#include "fakes/leveled_log.h"
#include "hikvision/access_event.h"
#include "hikvision/record_event.h"

namespace palvex::testing {

// gtest builds a new fixture object for each test, so rows and device ids never carry over from
// one test to the next, while the time zone is set once for the suite.
class RecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC-2", 1);  // POSIX form: two hours east of UTC, no daylight saving
    // Makes the C library take up the changed TZ now, before a test converts a time.
    tzset();
  }

  Result<hikvision::RecordOutcome> record(const EventFields& fields, int64_t device, const std::string& direction = "both") {
    // The fields become JSON text and go back through the real parser, so a test covers parsing as
    // well as recording.
    std::optional<hikvision::AccessEvent> event = hikvision::parse_access_event(event_notification(fields));
    EXPECT_TRUE(event) << event_notification(fields);
    // EXPECT_TRUE does not leave the function, so this return keeps the empty optional from being
    // dereferenced below.
    if (!event) return new_app_error("not an event");
    return hikvision::record_access_event(*desk.state(), device, direction, std::move(*event),
                                         hikvision::EventOrigin::Pushed);
  }

  hikvision::RecordOutcome outcome_of(const EventFields& fields, int64_t device, const std::string& direction = "both") {
    Result<hikvision::RecordOutcome> outcome = record(fields, device, direction);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message << " " << outcome.error().detail;
    // The fallback only lets the test run on after a failure that is already reported above.
    return outcome.value_or(hikvision::RecordOutcome::DeviceEventOnly);
  }

  int64_t attendance_of(int64_t member) {
    return desk.count("SELECT COUNT(*) FROM attendance_events WHERE palvex_user_id = " + std::to_string(member));
  }

  EventDesk desk;
  // Must stay declared after desk, because members are initialised in declaration order and this
  // one inserts through it.
  int64_t door = desk.add_device("127.0.0.1");
};

// "2026-03-14T09:00:00+02:00" plus `seconds` (within the day).
inline std::string morning(int seconds) {
  // morning(3725) gives 36125 seconds in total, which prints as 10:02:05. Staying within the day
  // means -32400 to 53999, as nothing here carries over into the date.
  const int total = 9 * 3600 + seconds;
  char text[40];
  std::snprintf(text, sizeof text, "2026-03-14T%02d:%02d:%02d+02:00", total / 3600, total / 60 % 60, total % 60);
  return text;
}

}  // namespace palvex::testing
