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
#include "support/test_support.h"

namespace palvex {
namespace {

struct Child {
  pid_t pid = -1;
  std::filesystem::path stderr_file;
};

Child spawn_desk(const std::filesystem::path& home, bool with_password) {
  Child child;
  child.stderr_file = home / "stderr.txt";
  child.pid = fork();
  if (child.pid == 0) {
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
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

TEST(AppStartTest, StartsWithItsWindowAndLogsStartUpInOrder) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  testing::TempDir home;
  Child child = spawn_desk(home.path(), true);
  std::filesystem::path data_dir = home.path() / "share" / "com.palvex.system";
  bool seeded = wait_until(
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(data_dir / "logs", ec)) return false;
        std::filesystem::path log = log_file_of(data_dir);
        return !log.empty() && read_file(log).find("seeded default administrator account") != std::string::npos;
      },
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

}  // namespace
}  // namespace palvex
