/*
 * Checks the text of a log line: line_body joins target, message and fields, while full_line puts
 * local time, offset and level in front and a newline at the end. The tests that compare a printed
 * time use a fixture, because TZ belongs to the whole process and has to be restored. Instants
 * come from at(), so no result depends on the real clock. One test sends a line through a
 * LogWriter to set the UTC date in the file name against the local time in the line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>

#include "logging/log_line.h"
#include "logging/log_writer.h"
#include "support/test_support.h"

namespace palvex::logging {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Sets TZ for one test and puts the old value back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library keeps its own copy of the zone, so tzset has to follow a change of TZ before
    // local times are formatted.
    tzset();
  }
  void SetUp() override {
    // The value is copied because a later setenv may overwrite the text getenv points to. An unset
    // TZ leaves saved_ empty, and TearDown then removes the variable instead of setting it to an
    // empty text.
    if (const char* old = getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

system_clock::time_point at(int64_t unix_seconds, int64_t nanos = 0) {
  // The cast is needed where system_clock ticks more coarsely than nanoseconds.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2026-03-14T23:30:00Z
constexpr int64_t kLateEvening = 1773531000;

TEST_F(LocalZone, LineCarriesLocalTimeFractionLevelTargetMessageAndFields) {
  use_zone("UTC-1");  // one hour east of UTC
  struct Case {
    int64_t nanos;
    Level level;
    const char* expected;
  };
  // The fraction is printed in the fewest groups of three digits that hold it: none for 0, .412
  // for 412000000, .412816 for 412816000, nine digits for 1. Zeros inside a group stay, as in
  // .100. Levels are padded on the left to five characters, so INFO and WARN follow two blanks.
  const Case cases[] = {
      {0, Level::Info, "2026-03-15T00:30:00+01:00  INFO palvex_system_lib::db: local database is current version=7\n"},
      {412000000, Level::Warn, "2026-03-15T00:30:00.412+01:00  WARN palvex_system_lib::db: local database is current version=7\n"},
      {100000000, Level::Error, "2026-03-15T00:30:00.100+01:00 ERROR palvex_system_lib::db: local database is current version=7\n"},
      {412816000, Level::Debug, "2026-03-15T00:30:00.412816+01:00 DEBUG palvex_system_lib::db: local database is current version=7\n"},
      {1, Level::Trace, "2026-03-15T00:30:00.000000001+01:00 TRACE palvex_system_lib::db: local database is current version=7\n"},
  };
  const std::string body = line_body("palvex_system_lib::db", "local database is current", {{"version", 7}});
  for (const Case& c : cases) EXPECT_EQ(full_line(at(kLateEvening, c.nanos), c.level, body), c.expected);
}

TEST_F(LocalZone, OffsetIsNumericInEveryZoneAndNeverZ) {
  struct Case {
    const char* zone;
    const char* expected_prefix;
  };
  // POSIX zone texts count hours west of Greenwich as positive, so EST5 gives -05:00 and IST-5:30
  // gives +05:30. From 23:30 UTC, five hours back is 18:30 on the 14th and five and a half ahead
  // is 05:00 on the 15th.
  const Case cases[] = {
      {"UTC0", "2026-03-14T23:30:00+00:00 "},
      {"EST5", "2026-03-14T18:30:00-05:00 "},
      {"IST-5:30", "2026-03-15T05:00:00+05:30 "},
      {"NST3:30", "2026-03-14T20:00:00-03:30 "},
  };
  for (const Case& c : cases) {
    use_zone(c.zone);
    std::string line = full_line(at(kLateEvening), Level::Info, "t: m");
    // The comparison stops after the blank behind the offset, so level and message play no part.
    EXPECT_EQ(line.substr(0, std::string(c.expected_prefix).size()), c.expected_prefix) << c.zone;
  }
}

TEST_F(LocalZone, FileDateFollowsUtcWhileLineTimeFollowsLocalTime) {
  use_zone("UTC-1");
  testing::TempDir dir;
  // 00:30 local time on the 15th is still the 14th in UTC.
  const auto when = at(kLateEvening);
  // The writer's clock returns the very instant the line is stamped with, so only the zone can
  // make the two dates differ.
  auto writer = std::make_shared<LogWriter>(dir.path(), kQueueCapacity, [when] { return when; });
  writer->start();
  ASSERT_TRUE(writer->push(full_line(when, Level::Info, "palvex_system_lib: after local midnight")));
  writer->shutdown();

  std::ifstream in(dir.path() / "palvex-system.log.2026-03-14");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "2026-03-15T00:30:00+01:00  INFO palvex_system_lib: after local midnight\n");
}

TEST(LogLine, FieldsFollowInDeclaredOrderWithPlainValues) {
  EXPECT_EQ(line_body("palvex_system_lib::hikvision::client", "hikvision request",
                      {{"method", "GET"}, {"path", "/ISAPI/System/deviceInfo"}, {"host", "127.0.0.1"}, {"ok", true}}),
            "palvex_system_lib::hikvision::client: hikvision request method=GET path=/ISAPI/System/deviceInfo "
            "host=127.0.0.1 ok=true");
  EXPECT_EQ(line_body("palvex_system_lib", "no fields", {}), "palvex_system_lib: no fields");
}

// A value from outside (a member-service key, a terminal's text) must not
// be able to start a line of its own or send terminal control codes.
TEST(LogLine, ControlCharactersInMessagesAndValuesAreEscaped) {
  struct Case {
    std::string message;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"m", "abc\n2026-03-15T00:30:00+01:00 ERROR palvex_system_lib: forged",
       "t: m key=abc\\n2026-03-15T00:30:00+01:00 ERROR palvex_system_lib: forged"},
      {"m", "a\r\tb", "t: m key=a\\r\\tb"},
      {"m", std::string("nul\0end", 7), "t: m key=nul\\x00end"},
      {"m", "\x1b[31mred\x7f", "t: m key=\\x1b[31mred\\x7f"},
      {"m", "\xc2\x85next", "t: m key=\\u0085next"},
      {"split\nmessage", "plain", "t: split\\nmessage key=plain"},
      // Plain texts, other UTF-8 and backslashes are written unchanged.
      {"m", "Zo\xc3\xab C:\\desk", "t: m key=Zo\xc3\xab C:\\desk"},
  };
  for (const Case& c : cases) {
    const std::string body = line_body("t", c.message, {{"key", c.value}});
    EXPECT_EQ(body, c.expected);
    // The first newline must also be the last character, so the line holds exactly the one that
    // full_line adds.
    EXPECT_EQ(full_line(at(kLateEvening), Level::Info, body).find('\n'),
              full_line(at(kLateEvening), Level::Info, body).size() - 1);
  }
}

}  // namespace
}  // namespace palvex::logging
