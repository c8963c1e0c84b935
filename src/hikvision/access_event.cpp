/*
 * Turns the JSON of a door event into an AccessEvent and judges event codes. parse_access_event
 * picks the event's own object, insists on a serial number and fills the other fields through
 * helpers that give a default for a missing or mistyped member. classify_access_event works apart
 * from the JSON, on the two codes and the verify mode alone. Nothing is kept between calls.
 */
#include "hikvision/access_event.h"

#include "util/bounded_json.h"
#include "util/json_field.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

using nlohmann::json;

// The member `key` of `value` when `value` is an object that has it.
const json* member(const json& value, const char* key) {
  // The pointer refers into `value`, which must outlive it. A key holding JSON null counts as
  // present.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The first key that is present decides, even when its value is of the
// wrong type; the fallback is used only when neither key is present.
int64_t event_code(const json& event, const char* key, const char* alternative, int64_t fallback) {
  const json* value = member(event, key);
  if (!value) value = member(event, alternative);
  if (!value) return fallback;
  // With "subEventType" as the text "75" and "minor" as 75, the result is the fallback: the first
  // key decides and is no integer.
  return util::json_int64(*value).value_or(fallback);
}

std::string text_member(const json& value, const char* key) {
  const json* found = member(value, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

std::string verification_type(int64_t minor, std::string_view verify_mode) {
  const std::string mode = util::ascii_lowercase(verify_mode);
  auto names = [&](const char* word) { return mode.find(word) != std::string::npos; };
  // The order settles mixed cases: minor 1 with mode "cardOrFace" gives "face", because the face
  // test runs before the card test.
  if (minor == 75 || minor == 76 || minor == 77 || names("face")) return "face";
  if (minor == 38 || minor == 39 || names("finger")) return "fingerprint";
  if (names("card") || minor == 1 || minor == 2 || minor == 8 || minor == 9) return "card";
  if (names("password")) return "password";
  return "unknown";
}

// The reason of a refused attempt; none for a granted one.
std::optional<std::string> refusal_reason(int64_t minor) {
  switch (minor) {
    case 1: case 2: case 38: case 75: case 181: return std::nullopt;
    case 3: case 5: return "Authentication failed";
    case 6: return "No permission";
    case 7: return "Invalid access period";
    case 8: return "Expired credential";
    case 9: return "Unknown person";
    case 39: return "Fingerprint not recognized";
    case 76: case 77: return "Face not recognized";
    // An unlisted code is a refusal, since classify_access_event grants only when no reason comes
    // back. Minor 0, the default for a missing code, ends here.
    default: return "Access denied";
  }
}

}  // namespace

std::string employee_number_of(const nlohmann::json& event) {
  const json* value = member(event, "employeeNoString");
  if (!value) value = member(event, "employeeNo");
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return "";
}

const json& event_object_of(const json& top) {
  const json* inner = member(top, "AccessControllerEvent");
  return inner ? *inner : top;
}

std::optional<int64_t> serial_number_of(const json& event_object) {
  const json* serial = member(event_object, "serialNo");
  if (!serial) return std::nullopt;
  return util::json_int64(*serial);
}

std::optional<AccessEvent> parse_access_event(std::string_view bytes) {
  std::optional<json> top = util::parse_bounded_json(bytes);
  if (!top) return std::nullopt;
  const json& event = event_object_of(*top);
  std::optional<int64_t> serial = serial_number_of(event);
  if (!serial) return std::nullopt;

  AccessEvent parsed;
  parsed.serial_no = serial;
  parsed.employee_no = employee_number_of(event);
  parsed.name = text_member(event, "name");
  parsed.verify_mode = text_member(event, "currentVerifyMode");
  parsed.major = event_code(event, "majorEventType", "major", 5);
  parsed.minor = event_code(event, "subEventType", "minor", 0);
  const json* top_time = member(*top, "dateTime");
  parsed.event_time = top_time && top_time->is_string() ? top_time->get<std::string>() : text_member(event, "time");
  // Moved last, because `event` and `top_time` point into this object.
  parsed.payload = std::move(*top);
  return parsed;
}

AccessVerdict classify_access_event(int64_t major, int64_t minor, std::string_view verify_mode) {
  AccessVerdict verdict;
  verdict.verification_type = verification_type(minor, verify_mode);
  // The method is already set for these events, but `granted` stays false without a denial reason,
  // so test is_access_event first.
  if (major != 5 || (minor >= 21 && minor <= 28)) return verdict;
  verdict.is_access_event = true;
  verdict.denial_reason = refusal_reason(minor);
  // With major 5, minor 75 has no reason and is granted; minor 76 gives "Face not recognized" and
  // is refused.
  verdict.granted = !verdict.denial_reason.has_value();
  return verdict;
}

}  // namespace palvex::hikvision
