/*
 * Pins how settings and sync state are stored and read back: strict number and bool parsing,
 * fallbacks for missing rows and failed reads, and writes that replace a row instead of adding
 * one. Each test works on the fixture's freshly migrated conn_, usually writing a value and
 * reading it through a typed reader. The two stores treat absence differently: a missing setting
 * reads as empty text, a missing sync state as no value.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "db/store.h"
#include "db_fixture.h"
#include "util/time.h"

namespace palvex::db {
namespace {

using SettingsStore = testing::MigratedDatabase;

TEST_F(SettingsStore, IntSettingParseTable) {
  // No case parses to 77, so a fallback cannot be mistaken for a parsed number.
  constexpr int64_t kFallback = 77;
  // Accepted text is one optional sign followed by ASCII digits up to the end, within int64_t.
  // 9223372036854775807 is the maximum; one more gives the fallback and is neither clamped nor
  // wrapped.
  const struct {
    std::string stored;
    int64_t expected;
  } cases[] = {
      {"60", 60},
      {"+60", 60},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kFallback},
      {"-9223372036854775809", kFallback},
      {"99999999999999999999", kFallback},
      {" 60", kFallback},
      {"60 ", kFallback},
      {"6 0", kFallback},
      {"0x10", kFallback},
      {"1e3", kFallback},
      {"12a", kFallback},
      {"", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"+-1", kFallback},
      {"1.0", kFallback},
      {"\xd9\xa1", kFallback},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_setting(conn_, "k", c.stored).ok());
    EXPECT_EQ(read_int_setting(conn_, "k", kFallback), c.expected) << "'" << c.stored << "'";
  }
  EXPECT_EQ(read_int_setting(conn_, "missing", kFallback), kFallback);
}

// Just the exact texts "true" and "1" are true; nothing is trimmed or case-folded.
TEST_F(SettingsStore, BoolSettingTable) {
  const struct {
    std::string stored;
    bool expected;
  } cases[] = {
      {"true", true}, {"1", true},   {"TRUE", false}, {"True", false}, {"yes", false},
      {" 1", false},  {"1 ", false}, {"0", false},    {"", false},     {"false", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_setting(conn_, "k", c.stored).ok());
    EXPECT_EQ(read_bool_setting(conn_, "k"), c.expected) << "'" << c.stored << "'";
  }
  EXPECT_FALSE(read_bool_setting(conn_, "missing"));
}

TEST_F(SettingsStore, MissingRowReadsEmpty) {
  auto value = read_setting(conn_, "missing");
  // A missing row is a success, so through read_setting a caller cannot tell it from a stored
  // empty value.
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "");
}

TEST_F(SettingsStore, FailedReadsFallBack) {
  // Without the table the statements themselves fail, which differs from a missing row:
  // read_setting reports the error, while the typed readers swallow it.
  exec("DROP TABLE settings");
  EXPECT_FALSE(read_setting(conn_, "auto_lock_minutes").ok());
  EXPECT_EQ(read_int_setting(conn_, "auto_lock_minutes", 15), 15);
  // The seeded value was "1", so false here is the answer to a failed read.
  EXPECT_FALSE(read_bool_setting(conn_, "minimize_to_tray"));
  EXPECT_FALSE(write_setting(conn_, "k", "v").ok());
}

TEST_F(SettingsStore, WriteReplacesValueAndStampsLocalTime) {
  ASSERT_TRUE(write_setting(conn_, "installation_name", "Front desk").ok());
  ASSERT_TRUE(write_setting(conn_, "installation_name", "Upstairs").ok());
  EXPECT_EQ(read_setting(conn_, "installation_name").value_or("?"), "Upstairs");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'installation_name'"), 1);
  auto stamp = query_text(conn_, "SELECT updated_at FROM settings WHERE key = ?1", "installation_name");
  ASSERT_TRUE(stamp.ok());
  EXPECT_TRUE(util::parse_timestamp(*stamp).has_value()) << *stamp;
  // Written stamps have a 'T' between date and time, unlike the space in seeded rows.
  EXPECT_NE(stamp->find('T'), std::string::npos);
}

TEST_F(SettingsStore, SyncStateMissingIsNoneThenUpserts) {
  auto missing = read_sync_state(conn_, "last_member_sync_at");
  ASSERT_TRUE(missing.ok());
  // Two layers: the result tells whether the query worked, the optional whether the row exists.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(write_sync_state(conn_, "last_member_sync_at", "a").ok());
  ASSERT_TRUE(write_sync_state(conn_, "last_member_sync_at", "").ok());
  auto stored = read_sync_state(conn_, "last_member_sync_at");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  // Empty text is a stored value, distinct from no row.
  EXPECT_EQ(**stored, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 1);
}

// An empty view need not point anywhere; it must still store "", not NULL.
TEST_F(SettingsStore, EmptyViewIsStoredAsEmptyText) {
  ASSERT_TRUE(write_setting(conn_, "installation_uuid", std::string_view{}).ok());
  // In SQL, NULL = '' is not true, so a NULL value would give a count of 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'installation_uuid' AND value = ''"), 1);
  auto written = write_sync_state(conn_, "last_sync_error", std::string_view{});
  ASSERT_TRUE(written.ok()) << written.error().detail;
  auto stored = read_sync_state(conn_, "last_sync_error");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->value_or("none"), "");
}

}  // namespace
}  // namespace palvex::db
