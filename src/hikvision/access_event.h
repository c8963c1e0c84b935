// One door event of an access terminal, as the desk reads and records it,
// and its classification (verification method, access attempt, granted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palvex::hikvision {

struct AccessEvent {
  std::optional<int64_t> serial_no;  // the terminal's running number; always set for pushed events
  std::string event_time;            // as the terminal wrote it; may be empty
  std::string employee_no;           // exactly as received, not trimmed
  std::string name;
  std::string verify_mode;           // may name one method or several
  nlohmann::json payload;            // the whole object as received
  int64_t major = 5;
  int64_t minor = 0;
};

struct AccessVerdict {
  std::string verification_type;  // "face", "fingerprint", "card", "password" or "unknown"
  bool is_access_event = false;
  bool granted = false;                     // only for an access event
  std::optional<std::string> denial_reason;  // exactly for a refused access event
};

// Reads one pushed event object (notification envelope or bare event).
// None when the bytes are not an event the desk handles; that is no error.
std::optional<AccessEvent> parse_access_event(std::string_view bytes);

// The person's number in a terminal's event entry: employeeNoString, else
// employeeNo; a string as it stands, a number in its JSON form, "" for
// anything else or when neither is there.
std::string employee_number_of(const nlohmann::json& event);

// The event's own object inside a parsed value: the "AccessControllerEvent"
// member when there is one, else the value itself.
const nlohmann::json& event_object_of(const nlohmann::json& top);

// "serialNo" of an event's own object when it is a JSON integer within the
// signed 64-bit range; none for any other type, a fraction or overflow.
std::optional<int64_t> serial_number_of(const nlohmann::json& event_object);

// Pure; the same rules for pushed and pulled events.
AccessVerdict classify_access_event(int64_t major, int64_t minor, std::string_view verify_mode);

}  // namespace palvex::hikvision
