#include "util/lossy_utf8.h"

#include <cstdint>

namespace palvex::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid sequence that starts at `pos`, or 0 when it is not
// valid; `invalid_length` then holds how many bytes one replacement covers.
std::size_t valid_sequence(std::string_view bytes, std::size_t pos, std::size_t& invalid_length) {
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(pos);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return 0;
    const uint8_t byte = at(pos + i);
    const bool fits = i == 1 ? (byte >= low && byte <= high) : continuation(byte);
    if (!fits) return 0;
    invalid_length = i + 1;
  }
  return length;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  std::size_t copied_from = 0;  // start of the valid run not yet copied
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t invalid_length = 0;
    const std::size_t length = valid_sequence(bytes, pos, invalid_length);
    if (length > 0) {
      pos += length;
      continue;
    }
    if (text.empty()) text.reserve(bytes.size() + 16);
    text.append(bytes.substr(copied_from, pos - copied_from));
    text.append(kReplacement);
    pos += invalid_length;
    copied_from = pos;
  }
  if (copied_from == 0) return std::string(bytes);
  text.append(bytes.substr(copied_from));
  return text;
}

}  // namespace palvex::util
