#include "hikvision/next_scan.h"

#include "hikvision/attendance_rules.h"

namespace palvex::hikvision {

namespace {

// Byte length of the first `count` code points of UTF-8 text. A byte that
// does not start a well-formed sequence counts as one character, so the cut
// never lands inside a sequence.
std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  while (pos < text.size() && count > 0) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else if (lead >= 0xE0) length = lead <= 0xEF ? 3 : 1;
    else if (lead >= 0xC2) length = 2;
    if (length > 1) {
      if (pos + length > text.size()) length = 1;
      for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
          length = 1;
          break;
        }
      }
    }
    pos += length;
    --count;
  }
  return pos;
}

}  // namespace

std::string next_prompt_word(std::string_view attendance_mode, const std::optional<std::string>& last_direction) {
  // The terminal's own direction plays no part: the word follows the
  // member's day.
  return std::string(choose_event_type(attendance_mode, "both", last_direction) == "check_out" ? kPromptCheckOut
                                                                                             : kPromptCheckIn);
}

std::string screen_name(std::string_view name, std::string_view prompt_word) {
  std::string bare = strip_prompt_prefix(name);
  if (bare.empty()) bare = "Member";
  std::string joined = std::string(prompt_word) + " " + bare;
  joined.resize(prefix_bytes_of_chars(joined, kScreenNameChars));
  return joined;
}

}  // namespace palvex::hikvision
