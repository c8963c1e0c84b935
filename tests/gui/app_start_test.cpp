// The real program under a display: it starts, keeps running with its
// window, and stops with status 101 when start-up fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "private_bus.h"
#include "support/test_support.h"

namespace palvex {
namespace {

struct Child {
  pid_t pid = -1;
  std::filesystem::path stderr_file;
};

// `bus`: the session bus address the desk sees (empty: no bus).
Child spawn_desk(const std::filesystem::path& home, bool with_password, const std::string& bus = "",
                 const std::string& stderr_name = "stderr.txt") {
  Child child;
  child.stderr_file = home / stderr_name;
  child.pid = fork();
  if (child.pid == 0) {
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("PALVEX_LOG", "debug", 1);
    if (bus.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    if (with_password) setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
    FILE* err = freopen(child.stderr_file.c_str(), "w", stderr);
    (void)err;
    std::string binary = std::string(PALVEX_TEST_BINARY_DIR) + "/palvex-system";
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path log_file_of(const std::filesystem::path& data_dir) {
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs")) return entry.path();
  return {};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

bool log_contains(const std::filesystem::path& data_dir, const std::string& needle) {
  std::error_code ec;
  if (!std::filesystem::exists(data_dir / "logs", ec)) return false;
  std::filesystem::path log = log_file_of(data_dir);
  return !log.empty() && read_file(log).find(needle) != std::string::npos;
}

TEST(AppStartTest, StartsWithItsWindowAndLogsStartUpInOrder) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempDir home;
  Child child = spawn_desk(home.path(), true);
  std::filesystem::path data_dir = home.path() / "share" / "com.palvex.system";
  // The tray line is the last start-up line this test reads; waiting for an
  // earlier one and reading on raced the start-up on a loaded machine.
  bool seeded = wait_until([&] { return log_contains(data_dir, "system tray was not created"); },
                           std::chrono::seconds(60));
  // Still running: the window keeps the application up.
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << read_file(child.stderr_file);
  kill(child.pid, SIGTERM);
  waitpid(child.pid, &status, 0);
  ASSERT_TRUE(seeded) << read_file(child.stderr_file);

  std::string log = read_file(log_file_of(data_dir));
  const char* in_order[] = {"Palvex System started", "initialized local SQLite database",
                            "applied database migration", "local database is current",
                            "seeded default administrator account"};
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  size_t migrations = 0;
  for (size_t p = log.find("applied database migration"); p != std::string::npos;
       p = log.find("applied database migration", p + 1))
    ++migrations;
  // Every version after the first logs one line; the first is the schema itself.
  EXPECT_EQ(migrations, static_cast<size_t>(db::kCurrentSchemaVersion - 1));
  EXPECT_EQ(log.find("installer-secret-1"), std::string::npos);
  // No session bus, so no tray host: start-up says so and goes on.
  EXPECT_NE(log.find("system tray was not created"), std::string::npos) << log;
}

TEST(AppStartTest, AFolderInPlaceOfTheDatabaseEndsWithStatus101) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "share" / "com.palvex.system" / "palvex-system.db");
  Child child = spawn_desk(home.path(), true);
  int status = 0;
  waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string err = read_file(child.stderr_file);
  // The toolkit may write its own warnings first; ours is a line of its own.
  EXPECT_NE(("\n" + err).find("\nPalvex System could not start: "), std::string::npos) << err;
}

// Starts a desk, waits until it is up, then starts a second one on the same
// data folder and returns the second's exit status and standard error.
struct SecondStart {
  int status = -1;
  std::string stderr_text;
  bool first_still_running = false;
  bool first_asked_for_window = false;
};

SecondStart start_twice(const std::filesystem::path& home, const std::string& bus) {
  SecondStart result;
  std::filesystem::path data_dir = home / "share" / "com.palvex.system";
  Child first = spawn_desk(home, true, bus);
  bool up = wait_until([&] { return log_contains(data_dir, "system tray was not created"); }, std::chrono::seconds(60));
  if (up) {
    Child second = spawn_desk(home, true, bus, "second-stderr.txt");
    int status = 0;
    waitpid(second.pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.stderr_text = read_file(second.stderr_file);
    if (!bus.empty()) {
      result.first_asked_for_window =
          wait_until([&] { return log_contains(data_dir, "another start brought the window forward"); },
                     std::chrono::seconds(30));
    }
  }
  int status = 0;
  result.first_still_running = waitpid(first.pid, &status, WNOHANG) == 0;
  kill(first.pid, SIGTERM);
  waitpid(first.pid, &status, 0);
  return result;
}

TEST(SingleInstanceTest, WithoutABusASecondStartSaysTheDeskRunsAndLeavesIt) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempDir home;
  SecondStart second = start_twice(home.path(), "");
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_NE(second.stderr_text.find("Palvex System is already running for the data folder "), std::string::npos)
      << second.stderr_text;
  EXPECT_TRUE(second.first_still_running);
  // The second desk never got as far as logging.
  std::string log = read_file(log_file_of(home.path() / "share" / "com.palvex.system"));
  size_t starts = 0;
  for (size_t p = log.find("Palvex System started"); p != std::string::npos; p = log.find("Palvex System started", p + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
}

TEST(SingleInstanceTest, WithABusASecondStartBringsTheFirstForward) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (!testing::PrivateBus::daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  testing::TempDir home;
  // A desk of another data folder on the same bus is not the same desk.
  testing::TempDir other_home;
  Child other = spawn_desk(other_home.path(), true, bus.address());
  SecondStart second = start_twice(home.path(), bus.address());
  int status = 0;
  bool other_running = waitpid(other.pid, &status, WNOHANG) == 0;
  kill(other.pid, SIGTERM);
  waitpid(other.pid, &status, 0);
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_EQ(second.stderr_text.find("already running"), std::string::npos) << second.stderr_text;
  EXPECT_TRUE(second.first_asked_for_window);
  EXPECT_TRUE(second.first_still_running);
  EXPECT_TRUE(other_running) << read_file(other.stderr_file);
}

}  // namespace
}  // namespace palvex
