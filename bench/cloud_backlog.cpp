// The attendance-cloud backlog after a long outage: 100,000 pending visits,
// each with its open "cloud_attendance" item, drained by cloud passes
// against the fake cloud on loopback. Prints the passes, the time until all
// visits are synced, and the time per pass, with and without the work
// queue's entity index.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "fakes/fake_cloud.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"
#include "sync/cloud_pass.h"
#include "sync/sync_status.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

// The backlog size; a first argument replaces it for a quick run.
int g_visits = 100'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool seed(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn);
  if (!tx.ok()) return false;
  auto visit = conn.prepare(
      "INSERT INTO attendance_events (event_uuid, palvex_user_id, event_type, access_result, device_event_time, "
      "received_at, cloud_sync_status, created_at) VALUES (?1, ?2, 'check_in', 'granted', ?3, ?3, 'pending', ?3)");
  auto item = conn.prepare(
      "INSERT INTO sync_queue (uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, last_error, "
      "created_at, updated_at) VALUES (?1, 'cloud_attendance', 'attendance_event', ?2, '{}', 'pending', 1, "
      "'Cloud API unreachable', ?3, ?3)");
  if (!visit.ok() || !item.ok()) return false;
  for (int i = 0; i < g_visits; ++i) {
    const std::string uuid = "visit-" + std::to_string(i);
    const std::string time = "2026-01-05T10:00:00+04:00";
    visit->reset();
    item->reset();
    if (!visit->bind_all(uuid, int64_t{1000 + i % 500}, time).ok() || !visit->run().ok()) return false;
    if (!item->bind_all("item-" + std::to_string(i), uuid, time).ok() || !item->run().ok()) return false;
  }
  return tx->commit().ok();
}

struct Row {
  std::string label;
  int passes = 0;
  double total_ms = 0;
  double slowest_ms = 0;
  int64_t synced = 0;  // visits the cloud holds at the end
};

Row drain(bool entity_index) {
  Row row{entity_index ? "with entity index" : "without entity index"};
  palvex::testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok() || !seed(*conn)) {
    std::fprintf(stderr, "seeding failed\n");
    return row;
  }
  if (!entity_index) (void)conn->exec_script("DROP INDEX IF EXISTS idx_sync_queue_entity");

  fakes::FakeCloud cloud;
  auto state = std::make_shared<AppState>();
  state->data_key.fill(3);
  (void)db::write_setting(*conn, "cloud_api_url", cloud.base_url());
  (void)db::write_setting(*conn, "installation_uuid", "bench-installation");
  (void)secure_storage::save_secret(*conn, state->data_key, "cloud_token", "bench-token");
  *state->db_conn.lock() = std::move(*conn);
  sync::set_fallback_cloud_url(cloud.base_url());

  const auto start = Clock::now();
  std::string text;
  // Stop early without the index: the trend is clear after a few passes.
  const int limit = entity_index ? g_visits : 20;
  while (row.passes < limit) {
    const auto pass_start = Clock::now();
    auto result = sync::run_cloud_sync(state);
    row.slowest_ms = std::max(row.slowest_ms, ms_since(pass_start));
    ++row.passes;
    text = result.ok() ? *result : "error: " + result.error().detail;
    if (text != "pending") break;
  }
  row.total_ms = ms_since(start);
  row.synced = state->db_conn.lock()
                   ->query_int64("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'synced'")
                   .value_or(-1);
  if (entity_index && text != "synced") std::fprintf(stderr, "backlog ended with %s\n", text.c_str());
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1) g_visits = std::max(100, std::atoi(argv[1]));
  std::printf("cloud backlog: %d pending visits, %u cores\n", g_visits, std::thread::hardware_concurrency());
  std::printf("%-22s %8s %12s %12s %12s %10s\n", "variant", "passes", "total s", "ms/pass", "slowest ms", "synced");
  for (bool index : {true, false}) {
    const Row row = drain(index);
    std::printf("%-22s %8d %12.2f %12.2f %12.2f %10lld\n", row.label.c_str(), row.passes, row.total_ms / 1000.0,
                row.passes ? row.total_ms / row.passes : 0.0, row.slowest_ms, static_cast<long long>(row.synced));
    if (index) {
      // The passes follow each other at once here; the desk starts one
      // every 4 s.
      std::printf("  at one pass every 4 s: about %.0f s of wall time\n",
                  std::max(row.total_ms / 1000.0, (row.passes - 1) * 4.0 + row.slowest_ms / 1000.0));
    }
    std::fflush(stdout);
  }
  return 0;
}
