/*
 * Checks UTF-8 by the range of each lead byte, and counts or cuts text by characters. The check is
 * strict, while next_character takes malformed bytes as well and moves at least one byte forward,
 * so counting and cutting end on any input.
 */
#include "util/utf8.h"

#include <algorithm>
#include <cstdint>

namespace palvex::util {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end is refused.
  auto continuation = [&](size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      uint8_t b1 = at(i + 1);
      if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
      if (b == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      uint8_t b1 = at(i + 1);
      if (b == 0xF0 && b1 < 0x90) return false;  // overlong
      if (b == 0xF4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      // 80 to BF only continue a character, C0 and C1 could only begin overlong forms, and F5 to
      // FF begin nothing valid.
      return false;
    }
  }
  return true;
}

namespace {

// The byte after the character starting at `pos`.
size_t next_character(std::string_view text, size_t pos) {
  const bool lead = static_cast<uint8_t>(text[pos]) >= 0xC0;
  ++pos;
  if (lead) {
    while (pos < text.size() && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

}  // namespace

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos = next_character(text, pos)) ++count;
  return count;
}

std::string_view first_characters(std::string_view text, size_t count) {
  // ASCII, one byte a character, is what stored times and most names are.
  size_t pos = 0;
  const size_t ascii_limit = std::min(count, text.size());
  while (pos < ascii_limit && static_cast<uint8_t>(text[pos]) < 0x80) ++pos;
  // Bytes and characters are equal in number up to here, so pos also serves as the count already
  // taken.
  for (size_t taken = pos; taken < count && pos < text.size(); ++taken) pos = next_character(text, pos);
  return text.substr(0, pos);
}

}  // namespace palvex::util
