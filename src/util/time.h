// How the system writes and reads times and calendar days. Time text is
// RFC 3339 with a numeric offset (never "Z"), e.g.
// 2026-03-14T09:41:07.412816+01:00; a date key is "%Y-%m-%d". Local time is
// the computer's time zone; the zone is read again at once when TZ changes
// and otherwise at most once a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvex::util {

// An instant together with the UTC offset it is shown in.
struct OffsetDateTime {
  int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;          // below 1e9, or 1e9 and above during a leap second ":60"
  int32_t offset_seconds = 0;  // east of UTC

  bool operator==(const OffsetDateTime&) const = default;
};

// A wall-clock reading; second 60 only for a leap second.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanos = 0;  // below 1e9

  bool operator==(const CivilTime&) const = default;
};

// The current instant in the local offset in force now.
OffsetDateTime local_now();

// The instant shown in the local offset in force at that instant.
OffsetDateTime to_local(int64_t unix_seconds, uint32_t nanos = 0);

// The wall clock of `time` in its own offset.
CivilTime civil_time(const OffsetDateTime& time);

// The local instant of a wall-clock reading; none when that wall time is
// skipped by a daylight-saving change or occurs twice (a repeated hour).
std::optional<OffsetDateTime> from_local_civil(const CivilTime& wall);

// The current local time as time text.
std::string now_rfc3339();

// Whole seconds since 1970-01-01T00:00:00Z now.
int64_t unix_now();

// Time text of `time` in its own offset; the fraction has 3, 6 or 9 digits
// (the fewest that show every non-zero digit) and is left out when zero.
std::string rfc3339_text(const OffsetDateTime& time);

// Reads RFC 3339 (offset kept; "T", "t" or a blank between date and time),
// else the local forms "%Y-%m-%dT%H:%M:%S" / "%Y-%m-%d %H:%M:%S" (no fraction,
// no offset; a skipped or repeated local wall time gives none). Surrounding
// white space is ignored.
std::optional<OffsetDateTime> parse_timestamp(std::string_view text);

// Unix seconds of parse_timestamp; none when the text does not parse.
std::optional<int64_t> timestamp_seconds(std::string_view text);

// timestamp_seconds for many texts read one after another, as a time index
// gives them: the texts mostly share their date, which is read once while it
// stays the same, and the form the desk stores ("%Y-%m-%dT%H:%M:%S" then "Z"
// or an offset "+HH:MM"/"-HH:MM") skips the general reader. The results are
// timestamp_seconds' own.
class TimestampReader {
 public:
  std::optional<int64_t> seconds(std::string_view text);

 private:
  std::string date_;  // the last date read, "" for none
  int64_t date_seconds_ = 0;
};

// The local calendar day of the parsed instant; for text that does not
// parse, its first ten characters.
std::string date_key(std::string_view text);

// The date key of an instant's local calendar day.
std::string date_key_of(const OffsetDateTime& time);

// Today's local date key.
std::string local_today();

// The parsed time plus `minutes`, in the offset the text carried; none when
// the text does not parse.
std::optional<std::string> add_minutes_rfc3339(std::string_view text, int64_t minutes);

// The first day that a retention of `days` keeps: local today minus
// (min(days, 3650) - 1) days; none when days <= 0.
std::optional<std::string> retention_cutoff_date(int64_t days);

// Calendar days counted from 1970-01-01 (day 0), for stepping over dates.
// The day number of a date key "YYYY-MM-DD" (four-digit year, a valid
// calendar date, nothing else); none otherwise.
std::optional<int64_t> day_number(std::string_view date_key);
// The date key of a day number; none outside the years 0000 to 9999.
std::optional<std::string> date_key_of_day(int64_t day);
// The day number of the local calendar day of an instant.
int64_t local_day_number(int64_t unix_seconds);

}  // namespace palvex::util
