#include "hikvision/logged_event.h"

#include <optional>

#include "hikvision/access_event.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::hikvision {

namespace {

// The same date and time of day, however the two are joined ("T", "t" or a
// blank, as the time reader takes them).
bool same_wall_clock(std::string_view first, std::string_view second) {
  constexpr size_t kWallClock = 19;  // "YYYY-MM-DDTHH:MM:SS"
  constexpr size_t kJoin = 10;
  if (first.size() < kWallClock || second.size() < kWallClock) return false;
  const auto joins = [](char c) { return c == 'T' || c == 't' || c == ' '; };
  const bool joined_alike = first[kJoin] == second[kJoin] || (joins(first[kJoin]) && joins(second[kJoin]));
  return joined_alike && first.substr(0, kJoin) == second.substr(0, kJoin) &&
         first.substr(kJoin + 1, kWallClock - kJoin - 1) == second.substr(kJoin + 1, kWallClock - kJoin - 1);
}

}  // namespace

bool same_logged_time(std::string_view first, std::string_view second) {
  if (first == second) return true;
  const std::optional<int64_t> first_at = util::timestamp_seconds(first);
  const std::optional<int64_t> second_at = util::timestamp_seconds(second);
  if (first_at && second_at && *first_at == *second_at) return true;
  return same_wall_clock(first, second);
}

Likeness compare_logged_events(std::string_view first_payload, std::string_view second_payload) {
  const std::optional<AccessEvent> first = parse_access_event(first_payload);
  const std::optional<AccessEvent> second = parse_access_event(second_payload);
  if (!first || !second) return Likeness::Unknown;
  const std::string_view first_time = util::trim_unicode(first->event_time);
  const std::string_view second_time = util::trim_unicode(second->event_time);
  if (first_time.empty() || second_time.empty()) return Likeness::Unknown;
  if (!same_logged_time(first_time, second_time)) return Likeness::Other;
  // Two people in the same second at one serial is no reset: more likely one
  // number written two ways.
  return util::trim_unicode(first->employee_no) == util::trim_unicode(second->employee_no) ? Likeness::Same
                                                                                           : Likeness::Unknown;
}

bool logged_after(std::string_view payload, std::string_view time) {
  const std::optional<AccessEvent> event = parse_access_event(payload);
  if (!event) return false;
  const std::optional<int64_t> event_at = util::timestamp_seconds(event->event_time);
  const std::optional<int64_t> time_at = util::timestamp_seconds(time);
  return event_at && time_at && *event_at > *time_at;
}

}  // namespace palvex::hikvision
