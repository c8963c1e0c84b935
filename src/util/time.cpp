/*
 * Converts between instants, wall-clock readings, day numbers and time text. Dates go through a
 * count of days since 1970-01-01, and the local zone enters only through local_offset_at, which
 * first refreshes the C library's zone data. Parsing checks a CivilTime field by field and
 * subtracts its offset to get the instant; formatting goes the other way through civil_time. A
 * leap second travels as second 59 with a billion or more nanos, which wall_nanos adds and
 * civil_time takes off again.
 */
#include "util/time.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "util/text.h"
#include "util/utf8.h"

namespace palvex::util {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// C++ division rounds toward zero. This steps down when a remainder is left and the signs differ,
// so times before 1970 fall in the right day: floor_div(-1, 86400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of the counted year, where it shifts no later month.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 era is 4 and doe is 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same years that begin in March.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  // The last term matters only for the era's final day: doe 146096 becomes 145999 and stays in
  // year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Needs m already set: January and February belong to the calendar year after the one counted
  // from March.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table unchecked; callers test it first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Asks the C library to read the time zone again (TZ or the system zone
// file) at most once a second, and at once when TZ changed: tzset() looks at
// the zone file on every call, which cost long database work dearly when
// every row asked for the time.
void refresh_zone() {
  static std::mutex mutex;
  static std::optional<std::string> last_tz;
  static std::chrono::steady_clock::time_point last_read{};
  static bool read_once = false;
  const auto now = std::chrono::steady_clock::now();
  const char* tz = std::getenv("TZ");
  std::lock_guard lock(mutex);
  // An unset TZ differs from an empty one, hence the optional. The first comparison also ensures
  // that last_tz is dereferenced only when it holds a value.
  const bool tz_changed = (tz == nullptr) != !last_tz.has_value() || (tz != nullptr && *last_tz != tz);
  // The steady clock keeps this interval right when the system time is set. read_once forces the
  // first read, because the initial last_read could otherwise look recent.
  if (read_once && !tz_changed && now - last_read < std::chrono::seconds(1)) return;
  tzset();
  read_once = true;
  last_read = now;
  last_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
}

// The local UTC offset in force at an instant, asked of the C library (which
// reads TZ or the system zone); 0 when the instant cannot be converted.
int32_t local_offset_at(int64_t unix_seconds) {
  refresh_zone();
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  if (!localtime_r(&t, &parts)) return 0;
  return static_cast<int32_t>(parts.tm_gmtoff);
}

// Seconds of a wall-clock reading counted as if it were UTC; second 60 is
// read as 59 (the leap second is carried in the nanoseconds).
int64_t wall_seconds(const CivilTime& wall) {
  const int second = wall.second == 60 ? 59 : wall.second;
  return days_from_civil(wall.year, wall.month, wall.day) * kSecondsPerDay + wall.hour * 3600 + wall.minute * 60 +
         second;
}

// Goes together with wall_seconds: 23:59:60.5 becomes the seconds of 23:59:59 with 1500000000
// nanos, from which civil_time restores second 60.
uint32_t wall_nanos(const CivilTime& wall) { return wall.nanos + (wall.second == 60 ? kNanosPerSecond : 0); }

std::string format_date(int y, int m, int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Reads `count` ASCII digits at `pos`, advancing it.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& value) {
  // A failure leaves pos where it was, but value may already hold part of a number, so it counts
  // only after a true result.
  if (pos + count > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD", a separator from `separators`, "HH:MM:SS" (second up to 60).
bool read_date_time(std::string_view text, std::size_t& pos, std::string_view separators, CivilTime& out) {
  if (!read_digits(text, pos, 4, out.year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, out.month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, out.day))
    return false;
  // The month is tested before days_in_month uses it as an index. 2024-02-29 passes here,
  // 2023-02-29 does not.
  if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > days_in_month(out.year, out.month)) return false;
  if (pos >= text.size() || separators.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  if (!read_digits(text, pos, 2, out.hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, out.minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, out.second))
    return false;
  return out.hour <= 23 && out.minute <= 59 && out.second <= 60;
}

std::optional<OffsetDateTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  CivilTime wall;
  if (!read_date_time(text, pos, "Tt ", wall)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    uint32_t nanos = 0;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is cut, not rounded.
      if (used < 9) {
        nanos = nanos * 10 + static_cast<uint32_t>(text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: .25 leaves 25 after two digits, and seven more
    // factors of ten make it 250000000.
    for (; used < 9; ++used) nanos *= 10;
    wall.nanos = nanos;
  }
  // An offset is required in this form; text that ends after the seconds is left to
  // parse_local_form.
  if (pos >= text.size()) return std::nullopt;
  int32_t offset = 0;
  const char sign = text[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
  } else if (sign == '+' || sign == '-') {
    ++pos;
    int hours = 0;
    int minutes = 0;
    if (!read_digits(text, pos, 2, hours) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minutes))
      return std::nullopt;
    if (hours >= 24 || minutes >= 60) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset counts east of UTC and is therefore subtracted: 09:00:00+01:00 is 08:00:00 UTC.
  return OffsetDateTime{wall_seconds(wall) - offset, wall_nanos(wall), offset};
}

std::optional<OffsetDateTime> parse_local_form(std::string_view text, char separator) {
  std::size_t pos = 0;
  CivilTime wall;
  // The closing zero lets the array convert to a string_view that holds just the separator.
  const char separators[] = {separator, '\0'};
  if (!read_date_time(text, pos, separators, wall) || pos != text.size()) return std::nullopt;
  return from_local_civil(wall);
}

}  // namespace

OffsetDateTime local_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return to_local(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

OffsetDateTime to_local(int64_t unix_seconds, uint32_t nanos) {
  return OffsetDateTime{unix_seconds, nanos, local_offset_at(unix_seconds)};
}

CivilTime civil_time(const OffsetDateTime& time) {
  // Local seconds are counted as if they were UTC. Flooring to days keeps the remainder between 0
  // and 86399 even for negative values: -1 is day -1, second 86399, shown as 1969-12-31 23:59:59.
  const int64_t local = time.unix_seconds + time.offset_seconds;
  const int64_t days = floor_div(local, kSecondsPerDay);
  const int64_t seconds = local - days * kSecondsPerDay;
  CivilTime out;
  civil_from_days(days, out.year, out.month, out.day);
  out.hour = static_cast<int>(seconds / 3600);
  out.minute = static_cast<int>(seconds % 3600 / 60);
  out.second = static_cast<int>(seconds % 60);
  out.nanos = time.nanos;
  if (time.nanos >= kNanosPerSecond) {
    out.second += 1;  // shown as ":60"
    out.nanos = time.nanos - kNanosPerSecond;
  }
  return out;
}

std::optional<OffsetDateTime> from_local_civil(const CivilTime& wall) {
  const int64_t as_utc = wall_seconds(wall);
  // Any daylight-saving change near this wall time lies within a day of it,
  // so the offsets in force a day before and after are the only candidates.
  const int32_t candidates[] = {local_offset_at(as_utc - kSecondsPerDay), local_offset_at(as_utc),
                                local_offset_at(as_utc + kSecondsPerDay)};
  std::optional<OffsetDateTime> found;
  int matches = 0;
  for (int i = 0; i < 3; ++i) {
    const int32_t offset = candidates[i];
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || candidates[j] == offset;
    // Equal offsets lead to the same instant, so only the first is counted. Otherwise a day
    // without any change would match three times and be refused.
    if (seen) continue;
    const int64_t instant = as_utc - offset;
    // An offset fits only when it is in force at the instant it produces. Where clocks jump from
    // 02:00 at +01:00 to 03:00 at +02:00, a reading of 02:30 gives 01:30 UTC or 00:30 UTC; the
    // other offset holds at each, so neither matches.
    if (local_offset_at(instant) != offset) continue;
    ++matches;
    found = OffsetDateTime{instant, wall_nanos(wall), offset};
  }
  // None: skipped by a change; two: repeated by one.
  if (matches != 1) return std::nullopt;
  return found;
}

std::string now_rfc3339() { return rfc3339_text(local_now()); }

std::string rfc3339_text(const OffsetDateTime& time) {
  const CivilTime wall = civil_time(time);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s", format_date(wall.year, wall.month, wall.day).c_str());
  n += std::snprintf(buf + n, sizeof buf - n, "T%02d:%02d:%02d", wall.hour, wall.minute, wall.second);
  if (wall.nanos != 0) {
    // 412816000 nanos is no multiple of a million but is one of a thousand, so it is written as
    // .412816.
    if (wall.nanos % 1'000'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%03u", wall.nanos / 1'000'000);
    } else if (wall.nanos % 1'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06u", wall.nanos / 1'000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - n, ".%09u", wall.nanos);
    }
  }
  // The sign is written on its own, so the division works on a positive number: -12600 becomes
  // -03:30.
  const int32_t magnitude = time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds;
  std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", time.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                magnitude % 3600 / 60);
  return buf;
}

std::optional<OffsetDateTime> parse_timestamp(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  // At most one of the three readers can accept a text: this one needs an offset, while the local
  // forms must end at the seconds and differ in their separator.
  if (auto parsed = parse_rfc3339(text)) return parsed;
  if (auto parsed = parse_local_form(text, 'T')) return parsed;
  return parse_local_form(text, ' ');
}

std::optional<int64_t> timestamp_seconds(std::string_view text) {
  auto parsed = parse_timestamp(text);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds;
}

std::optional<int64_t> TimestampReader::seconds(std::string_view text) {
  // The length is tested first, which keeps the fixed positions used below in range: 19 characters
  // of date and time, then Z or six characters of offset. Whatever this path does not accept goes
  // to timestamp_seconds, so refusals come from the general reader too.
  const bool offset_form = text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':';
  const bool utc_form = text.size() == 20 && (text[19] == 'Z' || text[19] == 'z');
  if (!offset_form && !utc_form) return timestamp_seconds(text);
  if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return timestamp_seconds(text);
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_hours = 0;
  int offset_minutes = 0;
  std::size_t pos = 11;
  // The separators were checked at their fixed places, so pos is set to each field instead of
  // stepping over them.
  bool read = read_digits(text, pos, 2, hour);
  pos = 14;
  read = read && read_digits(text, pos, 2, minute);
  pos = 17;
  read = read && read_digits(text, pos, 2, second);
  if (offset_form) {
    pos = 20;
    read = read && read_digits(text, pos, 2, offset_hours);
    pos = 23;
    read = read && read_digits(text, pos, 2, offset_minutes);
  }
  if (!read || hour > 23 || minute > 59 || second > 60 || offset_hours >= 24 || offset_minutes >= 60) {
    return timestamp_seconds(text);
  }
  const std::string_view date = text.substr(0, 10);
  // date_ and date_seconds_ change together, and only after day_number succeeded, so an invalid
  // date leaves the remembered pair intact. This changes the object, so threads cannot share one
  // reader without a lock.
  if (date_.empty() || date != date_) {
    const std::optional<int64_t> day = day_number(date);
    if (!day) return timestamp_seconds(text);
    date_.assign(date);
    date_seconds_ = *day * kSecondsPerDay;
  }
  const int32_t offset = (offset_hours * 3600 + offset_minutes * 60) * (text[19] == '-' ? -1 : 1);
  // Second 60 is read as 59, as the general reader does.
  return date_seconds_ + hour * 3600 + minute * 60 + (second == 60 ? 59 : second) - offset;
}

std::string date_key(std::string_view text) {
  if (auto parsed = parse_timestamp(text)) return date_key_of(*parsed);
  return std::string(first_characters(text, 10));
}

std::string date_key_of(const OffsetDateTime& time) {
  // The carried offset is replaced by the local one first: 2026-03-14T23:30:00Z has the key
  // 2026-03-15 in a +01:00 zone.
  const CivilTime wall = civil_time(to_local(time.unix_seconds, time.nanos));
  return format_date(wall.year, wall.month, wall.day);
}

std::string local_today() { return date_key_of(local_now()); }

std::optional<std::string> add_minutes_rfc3339(std::string_view text, int64_t minutes) {
  auto parsed = parse_timestamp(text);
  if (!parsed) return std::nullopt;
  int64_t delta = 0;
  // Signed overflow is undefined in C++, so the product and the sum are checked, and either one
  // not fitting gives none.
  if (__builtin_mul_overflow(minutes, int64_t{60}, &delta)) return std::nullopt;
  if (__builtin_add_overflow(parsed->unix_seconds, delta, &parsed->unix_seconds)) return std::nullopt;
  // Time text has a four-digit year.
  constexpr int64_t kFirstSecondOfYear0 = -62167219200;
  constexpr int64_t kLastSecondOfYear9999 = 253402300799;
  // The year written is that of the text's own offset, so the limits apply to local seconds; late
  // on the last day of 9999 in UTC, an eastern offset already shows year 10000.
  const int64_t local = parsed->unix_seconds + parsed->offset_seconds;
  if (local < kFirstSecondOfYear0 || local > kLastSecondOfYear9999) return std::nullopt;
  return rfc3339_text(*parsed);
}

std::optional<std::string> retention_cutoff_date(int64_t days) {
  if (days <= 0) return std::nullopt;
  const int64_t kept = days < 3650 ? days : 3650;
  const CivilTime today = civil_time(local_now());
  int y = 0;
  int m = 0;
  int d = 0;
  // Today is one of the kept days: 1 gives today, 7 the date six days back.
  civil_from_days(days_from_civil(today.year, today.month, today.day) - (kept - 1), y, m, d);
  return format_date(y, m, d);
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<int64_t> day_number(std::string_view date_key) {
  std::size_t pos = 0;
  int y = 0;
  int m = 0;
  int d = 0;
  if (!read_digits(date_key, pos, 4, y) || !expect(date_key, pos, '-') || !read_digits(date_key, pos, 2, m) ||
      !expect(date_key, pos, '-') || !read_digits(date_key, pos, 2, d) || pos != date_key.size())
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return days_from_civil(y, m, d);
}

std::optional<std::string> date_key_of_day(int64_t day) {
  // The limits keep the year at the four digits day_number reads back, and are tested before the
  // year is narrowed to int.
  if (day < days_from_civil(0, 1, 1) || day > days_from_civil(9999, 12, 31)) return std::nullopt;
  int y = 0;
  int m = 0;
  int d = 0;
  civil_from_days(day, y, m, d);
  return format_date(y, m, d);
}

int64_t local_day_number(int64_t unix_seconds) {
  const OffsetDateTime local = to_local(unix_seconds);
  // The offset is added before dividing, so days change at local midnight: 1970-01-01T23:30:00Z is
  // day 1 in a +01:00 zone.
  return floor_div(local.unix_seconds + local.offset_seconds, kSecondsPerDay);
}

}  // namespace palvex::util
