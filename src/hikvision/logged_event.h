// Whether two deliveries that carry one serial of a terminal's log are the
// same logged event: what tells a reset log (its serials start again, with
// other scans) from the same scan delivered again.
#pragma once

#include <string_view>

namespace palvex::hikvision {

// Whether two times a terminal gave one entry name the same moment: the same
// text, the same instant written in another offset, or the same wall clock
// (however date and time are joined) under another offset (a terminal whose
// zone was set since gives its old entries in the new offset, either way).
bool same_logged_time(std::string_view first, std::string_view second);

enum class Likeness {
  Same,     // the same person at the same logged moment
  Other,    // another logged moment
  Unknown,  // too little to tell (an unreadable payload, a missing time,
            // the same moment under another employee number)
};

// Compares two stored or pushed event payloads (a notification envelope or
// a log entry, as recorded in payload_json) by the time the terminal logged
// and the employee number. Only the time tells two scans apart: it reads
// alike in the log and in notifications, whatever the offset or precision.
Likeness compare_logged_events(std::string_view first_payload, std::string_view second_payload);

// Whether a stored or pushed event payload was logged after `time` (a time
// the log gave); false when either does not read as a time.
bool logged_after(std::string_view payload, std::string_view time);

}  // namespace palvex::hikvision
