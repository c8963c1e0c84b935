// "Quit Palvex System" while worker threads keep writing: the process ends
// with status 0, every line logged before the quit is in the log file, and
// the database is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "lib.h"
#include "logging/logging.h"
#include "support/test_support.h"

namespace palvex {
namespace {

std::string read_logs(const std::filesystem::path& log_dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

[[noreturn]] void run_desk_and_quit(const std::filesystem::path& data_dir) {
  setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
  Result<SharedState> started = setup_app(platform::AppHandle(), StartupOptions{data_dir, false});
  if (!started.ok()) std::_Exit(3);
  SharedState state = started.value();
  std::atomic<int> writes{0};
  // Workers that never stop: each write and log line in a loop.
  for (int t = 0; t < 4; ++t) {
    std::thread([state, &writes, t] {
      for (int i = 0;; ++i) {
        {
          auto conn = state->db_conn.lock();
          (void)conn->execute(
              "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              "quit_probe_" + std::to_string(t), std::to_string(i));
        }
        logging::info(logging::kTargetLib, "worker line");
        ++writes;
      }
    }).detach();
  }
  while (writes < 200) std::this_thread::yield();
  logging::info(logging::kTargetLib, "last line before quit");
  desk_tray_actions(state).quit();
  std::_Exit(4);  // never reached
}

TEST(QuitTest, QuitEndsWithStatusZeroAfterFlushingTheLogWhileWorkersRun) {
  testing::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "data";
  // Forked, not re-run: the child must use this test's folder. No thread
  // runs yet, so forking is safe.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(run_desk_and_quit(data_dir), ::testing::ExitedWithCode(0), "");
  std::string log = read_logs(data_dir / "logs");
  EXPECT_NE(log.find("last line before quit"), std::string::npos);
  Result<db::Connection> conn = db::open_database(data_dir / "palvex-system.db");
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn.value().query_int64("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'").value_or(0), 1);
}

}  // namespace
}  // namespace palvex
