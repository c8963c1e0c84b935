/*
 * Takes the process-wide logging through one life and compares the complete text of the log
 * directory with the expected lines. The order matters: the guard must be dropped before the files
 * are read.
 */
#include "logging/init_logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "logging/logging.h"
#include "support/test_support.h"

namespace palvex::logging {
namespace {

// Joins the files in directory order, which is unspecified, so the text is sure to be
// chronological only with a single file.
std::string read_all_logs(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("palvex-system.log.", 0), 0u) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    all += content.str();
  }
  return all;
}

// init_logging installs a process-wide facility once, so this one test walks
// through the whole life of it: install, log, refuse a second install, flush.
TEST(InitLogging, InstallsOnceLogsStartedAndFlushesOnGuardDrop) {
  // A filter inherited from the shell could drop the info lines or let the debug line through.
  unsetenv("PALVEX_LOG");
  testing::TempDir dir;
  const auto log_dir = dir.path() / "data" / "logs";
  testing::LogCapture capture;

  std::optional<LogGuard> guard = init_logging(log_dir);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(log_dir));
  info(kTargetDb, "local database is current", {{"version", 7}});
  debug(kTargetDb, "filtered out");

  ::testing::internal::CaptureStderr();
  std::optional<LogGuard> second = init_logging(dir.path() / "other");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Palvex System logging was already initialized\n");
  EXPECT_FALSE(second.has_value());
  warn(kTargetLib, "still reaches the first facility");

  guard.reset();

  const std::string text = read_all_logs(log_dir);
  // Accepts a fraction of 3, 6 or 9 digits or none, but requires a numeric offset such as +00:00.
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)";
  const std::regex expected("^" + time + "  INFO palvex_system_lib::logging: Palvex System started\n" + time +
                            "  INFO palvex_system_lib::db: local database is current version=7\n" + time +
                            "  WARN palvex_system_lib: still reaches the first facility\n$");
  // The whole text must match, so an extra line fails as surely as a missing one.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  // is_empty throws for a missing path, so the refused call must have created the directory
  // without putting a file in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "other"));
  EXPECT_TRUE(capture.contains("palvex_system_lib::db: local database is current version=7"));
  EXPECT_FALSE(capture.contains("filtered out"));
}

}  // namespace
}  // namespace palvex::logging
