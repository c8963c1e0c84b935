// "Quit Palvex System" while worker threads keep writing, or while the
// retention purge is under way: the process ends with status 0, every line
// logged before the quit is in the log file, and the database is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "db/store.h"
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

constexpr int64_t kOldVisits = 20'000;

int64_t visits_left(AppState& state) {
  auto conn = state.db_conn.lock();
  return conn->query_int64("SELECT COUNT(*) FROM attendance_events").value_or(-1);
}

// Old visits the cloud holds, each with an open upload item, a retention
// that drops them all, and the sync threads as start-up starts them: the
// first cycle asks "palvex-purge" for the purge, and the quit comes once it
// has deleted its first rows.
[[noreturn]] void purge_and_quit(const std::filesystem::path& data_dir) {
  setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
  Result<SharedState> started = setup_app(platform::AppHandle(), StartupOptions{data_dir, false});
  if (!started.ok()) std::_Exit(3);
  SharedState state = started.value();
  {
    auto conn = state->db_conn.lock();
    auto tx = db::Transaction::begin(*conn);
    if (!tx.ok()) std::_Exit(5);
    for (int64_t i = 0; i < kOldVisits; ++i) {
      const std::string uuid = "old-" + std::to_string(i);
      if (!conn->execute("INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, "
                         "received_at, cloud_sync_status, created_at) VALUES (?1, 'check_in', 'allowed', "
                         "'2020-01-01T08:00:00+00:00', 'x', 'synced', 'x')",
                         uuid)
               .ok() ||
          !db::enqueue_sync_item(*conn, "cloud_attendance", "attendance", uuid, "{}").ok()) {
        std::_Exit(5);
      }
    }
    if (!tx->commit().ok() || !db::write_setting(*conn, "attendance_retention_days", "1").ok()) std::_Exit(5);
  }
  start_sync_threads(platform::AppHandle(), state);
  {
    std::lock_guard lock(state->purge_control.mutex);
    if (!state->purge_control.served) std::_Exit(6);
  }
  // Only a guard against a purge that never starts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (visits_left(*state) == kOldVisits) {
    if (std::chrono::steady_clock::now() > give_up) std::_Exit(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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


// What the purge had deleted stays deleted with its upload items closed, and
// what it had not reached is still there with its items open: no batch is
// left half done.
TEST(QuitTest, QuitDuringThePurgeLeavesEachBatchWholeOrNotBegun) {
  testing::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "data";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(purge_and_quit(data_dir), ::testing::ExitedWithCode(0), "");
  Result<db::Connection> conn = db::open_database(data_dir / "palvex-system.db");
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'").value_or(0), 1);
  EXPECT_LT(conn->query_int64("SELECT COUNT(*) FROM attendance_events").value_or(-1), kOldVisits);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sync_queue q WHERE q.queue_type = 'cloud_attendance' AND "
                              "(q.status = 'done') = EXISTS (SELECT 1 FROM attendance_events a "
                              "WHERE a.event_uuid = q.entity_id)")
                .value_or(-1),
            0);
}

}  // namespace
}  // namespace palvex
