/*
 * Formats instants, stored time texts and durations for display. event_clock_text passes readable
 * times to instant_clock_text and cuts the others by position.
 */
#include "commands/clock_text.h"

#include <cstdio>

#include "util/time.h"
#include "util/utf8.h"

namespace palvex::commands {

std::string instant_clock_text(int64_t unix_seconds) {
  // Local date-times have four-digit years.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // A day is kept free at each end, because the shift to local time could otherwise leave the
  // four-digit years.
  if (unix_seconds < kFirst + 86400 || unix_seconds > kLast - 86400) return "\u2014";
  const util::CivilTime wall = util::civil_time(util::to_local(unix_seconds));
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", wall.hour, wall.minute);
  return text;
}

std::string event_clock_text(std::string_view stored) {
  if (std::optional<int64_t> at = util::timestamp_seconds(stored)) return instant_clock_text(*at);
  if (util::character_count(stored) < 16) return std::string(stored);
  // Positions count characters, not bytes, so a multi-byte character is never split. This is the
  // byte length of the first 11.
  const size_t from = util::first_characters(stored, 11).size();
  return std::string(util::first_characters(stored, 16).substr(from));
}

std::string duration_label(int64_t minutes) {
  // Negative minutes also give "0m".
  if (minutes < 1) return "0m";
  const int64_t hours = minutes / 60;
  const int64_t rest = minutes % 60;
  if (hours == 0) return std::to_string(rest) + "m";
  if (rest == 0) return std::to_string(hours) + "h";
  return std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

}  // namespace palvex::commands
