// Time functions that do not depend on the local zone.
#include <gtest/gtest.h>

#include <string>

#include "util/time.h"

namespace palvex::util {
namespace {

// The first field is the UTC instant and the offset only shifts the printed clock: 08:41:07 UTC at
// -05:30 prints 03:11:07. Fractions are printed in groups of three digits, so 500000000 ns gives
// .500 and 120000 ns gives .000120, while zero prints none. The -1 row needs division that rounds
// down, or the date would stay in 1970.
TEST(Rfc3339, FormatsFractionAndOffset) {
  const struct {
    OffsetDateTime time;
    const char* expected;
  } cases[] = {
      {{1773477667, 412816000, 3600}, "2026-03-14T09:41:07.412816+01:00"},
      {{1773477667, 0, 3600}, "2026-03-14T09:41:07+01:00"},
      {{1773477667, 500000000, 0}, "2026-03-14T08:41:07.500+00:00"},
      {{1773477667, 1, -(5 * 3600 + 30 * 60)}, "2026-03-14T03:11:07.000000001-05:30"},
      {{1773477667, 120000, 14 * 3600}, "2026-03-14T22:41:07.000120+14:00"},
      {{0, 0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0, 0}, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_text(c.time), c.expected);
}

// The offset is subtracted to reach UTC, so 20:41:07+12:00 is the same instant as 08:41:07Z.
// Fraction digits past the ninth are cut, not rounded. Second 60 is stored as second 59 with
// 1000000000 extra nanoseconds, which keeps it apart from the next minute.
TEST(ParseTimestamp, Rfc3339Forms) {
  const struct {
    const char* text;
    std::optional<OffsetDateTime> expected;
  } cases[] = {
      {"2026-03-14T09:41:07.412816+01:00", OffsetDateTime{1773477667, 412816000, 3600}},
      {"2026-03-14t08:41:07Z", OffsetDateTime{1773477667, 0, 0}},
      {"2026-03-14 08:41:07z", OffsetDateTime{1773477667, 0, 0}},
      {" \t2026-03-14T08:41:07.1234567891234-00:00\n", OffsetDateTime{1773477667, 123456789, 0}},
      {"2026-03-14T20:41:07+12:00", OffsetDateTime{1773477667, 0, 12 * 3600}},
      {"2016-12-31T23:59:60Z", OffsetDateTime{1483228799, 1000000000, 0}},
      {"2024-02-29T00:00:00+00:00", OffsetDateTime{1709164800, 0, 0}},
      {"2026-02-29T00:00:00+00:00", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-14T24:00:00Z", std::nullopt},
      {"2026-03-14T08:60:00Z", std::nullopt},
      {"2026-03-14T08:41:61Z", std::nullopt},
      {"2026-03-14T08:41:07+24:00", std::nullopt},
      {"2026-03-14T08:41:07+0100", std::nullopt},
      {"2026-03-14T08:41:07.Z", std::nullopt},
      {"2026-03-14T08:41:07Z trailing", std::nullopt},
      {"2026-3-14T08:41:07Z", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << "'" << c.text << "'";
}

// Without an offset the accepted form is narrower: a fraction or a lower-case t, both fine in the
// forms above, makes the text unreadable here.
TEST(ParseTimestamp, LocalFormsTakeNoFractionOrExtra) {
  for (const char* text : {"2026-03-14T08:41:07.5", "2026-03-14 08:41:07.250", "2026-03-14t08:41:07",
                           "2026-03-14T08:41", "2026-03-14", "2026-03-14T08:41:07 x"})
    EXPECT_FALSE(parse_timestamp(text).has_value()) << text;
}

// 60.5 is held as second 59 plus 1500000000 ns, and the formatter must turn the surplus back into
// second 60. Whole seconds ignore the nanoseconds, so :60 and :59 compare equal.
TEST(ParseTimestamp, LeapSecondRoundTrips) {
  auto leap = parse_timestamp("2016-12-31T23:59:60.5+00:00");
  ASSERT_TRUE(leap);
  EXPECT_EQ(rfc3339_text(*leap), "2016-12-31T23:59:60.500+00:00");
  EXPECT_EQ(timestamp_seconds("2016-12-31T23:59:60Z"), timestamp_seconds("2016-12-31T23:59:59Z"));
}

TEST(TimestampSeconds, UnixSecondsOrNone) {
  // Zero is a real result here, distinct from the empty optional of an unreadable text.
  EXPECT_EQ(timestamp_seconds("1970-01-01T01:00:00+01:00"), 0);
  // The fraction is dropped: .9 does not round up to the next second.
  EXPECT_EQ(timestamp_seconds("2026-03-14T09:41:07.9+01:00"), 1773477667);
  EXPECT_FALSE(timestamp_seconds("not a time"));
}

// The reader remembers the last date, so the texts are read in one order
// through one reader: dates change, come back and fail in between.
TEST(TimestampReader, ReadsEveryTextAsTimestampSecondsDoes) {
  // The expected value comes from timestamp_seconds itself, so this proves agreement, not
  // correctness, and the row without an offset holds in any local zone. The rows for years 9999
  // and 0000 have offsets that push the UTC instant outside the four-digit years. The final row
  // repeats the first after a run of failures, so a bad text must not spoil what the reader
  // remembers.
  const std::string texts[] = {
      "2026-03-14T09:41:07+01:00", "2026-03-14T23:59:60Z",      "2026-03-14t00:00:00-05:30",
      "2026-03-14 12:00:00+00:00", "2026-03-15T00:00:00+00:00", "2026-03-14T10:00:00-00:00",
      "2026-03-14T10:00:00z",      "2026-02-29T10:00:00+00:00", "2024-02-29T10:00:00+00:00",
      "2026-13-14T10:00:00+00:00", "2026-03-1aT10:00:00+00:00", "2026-03-14T24:00:00+00:00",
      "2026-03-14T10:60:00+00:00", "2026-03-14T1a:00:00+00:00", "2026-03-14T10:00:61+00:00",
      "2026-03-14T10:00:00+24:00", "2026-03-14T10:00:00+01:60", "2026-03-14T10:00:00+0100",
      "2026-03-14X10:00:00+00:00", "2026-03-14T10-00:00+00:00", "2026-03-14T10:00:00.5+01:00",
      "2026-03-14T10:00:00",       " 2026-03-14T10:00:00Z",     "2026-03-14T10:00:00Z ",
      "2026-03-14T10:00:00*01:00", "9999-12-31T23:59:59-23:59", "0000-01-01T00:00:00+23:59",
      "",                          "2026-03-14T09:41:07+01:00",
  };
  TimestampReader reader;
  for (const std::string& text : texts) EXPECT_EQ(reader.seconds(text), timestamp_seconds(text)) << "'" << text << "'";
}

TEST(DateKey, UnparsableTextGivesItsFirstTenCharacters) {
  EXPECT_EQ(date_key("2026-03"), "2026-03");
  EXPECT_EQ(date_key("2026-03-14xx"), "2026-03-14");
  EXPECT_EQ(date_key(""), "");
  // Each ä takes two bytes in UTF-8, so a cut after ten bytes would leave only five of them.
  EXPECT_EQ(date_key("ääääääääääää"), "ääääääääää");  // characters, not bytes
}

// Minutes move the instant and the result is written in the input's own offset, so 23:00 plus 90
// becomes 00:30 on the next local day. A Z input comes back as +00:00.
TEST(AddMinutes, KeepsTheCarriedOffset) {
  EXPECT_EQ(add_minutes_rfc3339("2026-03-14T23:00:00+04:00", 90), "2026-03-15T00:30:00+04:00");
  EXPECT_EQ(add_minutes_rfc3339("2026-03-14T00:10:00.25-03:00", -20), "2026-03-13T23:50:00.250-03:00");
  EXPECT_EQ(add_minutes_rfc3339("2026-03-14T00:10:00Z", 0), "2026-03-14T00:10:00+00:00");
  EXPECT_FALSE(add_minutes_rfc3339("garbage", 5));
  // INT64_MAX minutes cannot be turned into seconds within 64 bits, so the overflow has to be
  // caught and give nothing.
  EXPECT_FALSE(add_minutes_rfc3339("2026-03-14T00:10:00Z", INT64_MAX));
  // Five minutes more would reach year 10000, which the four-digit year cannot hold.
  EXPECT_FALSE(add_minutes_rfc3339("9999-12-31T23:59:00Z", 5));
}

TEST(CivilTime, OfAnInstantInItsOwnOffset) {
  // The instant is 08:41:07 UTC, so one hour west reads 07:41:07; the last 7 is the nanoseconds,
  // passed through.
  EXPECT_EQ(civil_time({1773477667, 7, -3600}), (CivilTime{2026, 3, 14, 7, 41, 7, 7}));
  // 2000 is divisible by 400 and so keeps its leap day, unlike other century years.
  EXPECT_EQ(civil_time({951782400, 0, 0}), (CivilTime{2000, 2, 29, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace palvex::util
