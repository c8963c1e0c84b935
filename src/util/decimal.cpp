/*
 * Converts text to 64-bit integers in two steps: a digit check settles the form, then
 * std::from_chars does the arithmetic and reports a value out of range.
 */
#include "util/decimal.h"

#include <charconv>
#include <system_error>

namespace palvex::util {

namespace {

bool all_digits(std::string_view text) {
  // Refuses a lone sign too, since the sign is already cut off.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses "+-5", which from_chars would otherwise read as -5 once the plus is dropped, and
  // ensures that text.front() below has a character.
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes the minus sign itself but not a plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace palvex::util
