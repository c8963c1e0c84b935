// A cloud backlog drained by the running sync: 100,000 visits recorded
// during an outage, each with its open "cloud_attendance" item, sent by
// device-poll passes every 4 seconds (as "palvex-device-poll" runs them)
// against the fake cloud on loopback, until none is left. The floor is the
// same number of batch requests sent straight to the fake, without the
// database. Usage: bench_cloud_drain [visits].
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
#include "lock_probe.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"
#include "sync/cloud_pass.h"
#include "sync/service_request.h"
#include "sync/sync_loop.h"
#include "sync/sync_status.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

bool seed(db::Connection& conn, int visits) {
  const std::string series = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
  return conn.execute(series + "INSERT INTO attendance_events (event_uuid, palvex_user_id, event_type, "
                               "access_result, device_event_time, received_at, cloud_sync_status, created_at) "
                               "SELECT 'visit-' || i, 1000 + i % 500, 'check_in', 'granted', "
                               "'2026-01-05T10:00:00+04:00', 'then', 'pending', 'then' FROM n",
                      visits)
             .ok() &&
         conn.execute(series + "INSERT INTO sync_queue (uuid, queue_type, entity_type, entity_id, payload_json, "
                               "status, attempts, last_error, created_at, updated_at) SELECT 'item-' || i, "
                               "'cloud_attendance', 'attendance_event', 'visit-' || i, '{}', 'pending', 1, "
                               "'Cloud API unreachable', 'then', 'then' FROM n",
                      visits)
             .ok();
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int visits = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100'000;
  palvex::testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok() || !seed(*conn, visits)) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  fakes::FakeCloud cloud;
  auto state = std::make_shared<AppState>();
  state->data_key.fill(3);
  (void)db::write_setting(*conn, "cloud_api_url", cloud.base_url());
  (void)db::write_setting(*conn, "installation_uuid", "bench-installation");
  (void)secure_storage::save_secret(*conn, state->data_key, "cloud_token", "bench-token");
  *state->db_conn.lock() = std::move(*conn);
  sync::set_fallback_cloud_url(cloud.base_url());

  // Floor: the fake's own pace for the same batches, without the desk.
  const int batches = (visits + 99) / 100;
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) rows.push_back({{"event_uuid", "floor-" + std::to_string(i)}});
  auto start = Clock::now();
  for (int i = 0; i < batches; ++i) {
    (void)sync::service_request("POST", sync::join_url(cloud.base_url(), "api/v1/attendance/batch"), "bench-token",
                                nlohmann::json{{"installation_uuid", "floor"}, {"events", rows}});
  }
  const double floor_ms = bench::ms(Clock::now() - start);

  // The running sync: a device-poll pass every poll period until nothing is
  // pending, for at most ten minutes.
  const auto period = sync::sync_loop_timing().device_poll_period;
  int passes = 0;
  int64_t pending = visits;
  start = Clock::now();
  bench::Samples holds = bench::probed(state, [&] {
    while (pending > 0 && Clock::now() - start < std::chrono::minutes(10)) {
      if (passes > 0) std::this_thread::sleep_for(period);
      (void)sync::device_poll_pass(state);
      ++passes;
      auto locked = state->db_conn.lock();
      pending = sync::count_pending(*locked).value_or(-1);
    }
  });
  const double drain_ms = bench::ms(Clock::now() - start);

  std::printf("cloud drain: %d visits, poll period %lld ms, %u cores\n", visits,
              static_cast<long long>(period.count()), std::thread::hardware_concurrency());
  std::printf("%-44s %10s %8s\n", "run", "seconds", "passes");
  std::printf("%-44s %10.1f %8d\n", "floor: the same batches straight to the fake", floor_ms / 1000.0, batches);
  std::printf("%-44s %10.1f %8d  (%lld left, longest lock wait %.1f ms)\n", "running sync, poll passes", drain_ms / 1000.0,
              passes, static_cast<long long>(pending), holds.max());
  return 0;
}
