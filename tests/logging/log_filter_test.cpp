/*
 * Checks how a filter text turns into pass or drop decisions for a level and a target, first
 * through the parser directly and then through the environment variable. The parser reports an
 * unusable text by giving no filter, whereas reading from the environment falls back to info.
 * Tests that change the variable use a fixture that puts the old value back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "logging/log_filter.h"

namespace palvex::logging {
namespace {

TEST(LogFilter, DirectivesDecideByLevelAndMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  };
  // The last case shows that spaces around names, commas and the equals sign are ignored, as is a
  // trailing comma. In the dbx case a shared prefix is not enough: the target must be equal or
  // continue with "::".
  const Case cases[] = {
      {"info", Level::Info, "palvex_system_lib", true},
      {"info", Level::Warn, "palvex_system_lib::db", true},
      {"info", Level::Debug, "palvex_system_lib::db", false},
      {"warn", Level::Info, "palvex_system_lib::logging", false},
      {"warn", Level::Error, "palvex_system_lib::logging", true},
      {"WARN", Level::Warn, "x", true},
      {"trace", Level::Trace, "anything", true},
      // A target directive reaches the module and its children only.
      {"palvex_system_lib::db=debug", Level::Debug, "palvex_system_lib::db", true},
      {"palvex_system_lib::db=debug", Level::Debug, "palvex_system_lib::db::migrate", true},
      {"palvex_system_lib::db=debug", Level::Debug, "palvex_system_lib::dbx", false},
      {"palvex_system_lib::db=debug", Level::Error, "palvex_system_lib::sync", false},
      // The bare level covers what no target directive reaches.
      {"warn,palvex_system_lib::db=debug", Level::Info, "palvex_system_lib::sync", false},
      {"warn,palvex_system_lib::db=debug", Level::Debug, "palvex_system_lib::db", true},
      // The most specific target wins, in whichever order they are given.
      {"palvex_system_lib::hikvision::listen=error,palvex_system_lib=debug", Level::Warn,
       "palvex_system_lib::hikvision::listen", false},
      {"palvex_system_lib=debug,palvex_system_lib::hikvision::listen=error", Level::Debug,
       "palvex_system_lib::hikvision::client", true},
      {" info , palvex_system_lib::auth = trace ,", Level::Trace, "palvex_system_lib::auth", true},
  };
  for (const Case& c : cases) {
    auto filter = LogFilter::parse(c.filter);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, TextsThatDoNotParseGiveNone) {
  // A single bad directive spoils the whole text: "info,loud" gives none although "info" alone is
  // valid. A bare word is read as a level, so a target name without a level fails too.
  for (const char* text : {"", " , ", "verbose", "palvex_system_lib", "=info", "a=b=c", "a=", "info,loud"})
    EXPECT_FALSE(LogFilter::parse(text).has_value()) << '"' << text << '"';
}

TEST(LogFilter, DefaultPassesInfoWarnErrorOnly) {
  LogFilter filter = LogFilter::default_filter();
  EXPECT_TRUE(filter.enabled(Level::Error, "palvex_system_lib"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "palvex_system_lib"));
  EXPECT_TRUE(filter.enabled(Level::Info, "some_library"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "palvex_system_lib"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "palvex_system_lib"));
}

// The environment belongs to the whole process, so a value left behind would leak into later
// tests.
class FilterVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves saved_ without a value, and TearDown then unsets it again.
    if (const char* old = getenv(kFilterVariable)) saved_ = old;
  }
  void TearDown() override {
    if (saved_) setenv(kFilterVariable, saved_->c_str(), 1);
    else unsetenv(kFilterVariable);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FilterVariable, WarnDropsInfoAndUnusableValuesFallBackToInfo) {
  setenv(kFilterVariable, "warn", 1);
  LogFilter warn = LogFilter::from_environment();
  EXPECT_FALSE(warn.enabled(Level::Info, "palvex_system_lib::logging"));
  EXPECT_TRUE(warn.enabled(Level::Warn, "palvex_system_lib::secure_storage"));

  for (const char* unusable : {"loud", "\xff\xfe", ""}) {
    setenv(kFilterVariable, unusable, 1);
    // Info passing and debug being dropped together pin the fallback to the info level.
    LogFilter fallback = LogFilter::from_environment();
    EXPECT_TRUE(fallback.enabled(Level::Info, "palvex_system_lib")) << unusable;
    EXPECT_FALSE(fallback.enabled(Level::Debug, "palvex_system_lib")) << unusable;
  }

  unsetenv(kFilterVariable);
  LogFilter unset = LogFilter::from_environment();
  EXPECT_TRUE(unset.enabled(Level::Info, "palvex_system_lib"));
  EXPECT_FALSE(unset.enabled(Level::Debug, "palvex_system_lib"));
}

}  // namespace
}  // namespace palvex::logging
