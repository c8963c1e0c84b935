// The retention purge over 1,000,000 visits (and 200,000 raw events), each
// visit with its upload item: half of them past the retention, three in
// four of those synced.
// Prints the time of the purge, the longest single hold of the database lock
// that another thread sees meanwhile, and the acknowledgement latency of one
// scan every 100 ms through the real listener (with the event inbox and the
// recorder, as on the desk), each against the same probe and scans on an
// idle desk; and the query plans of one batch.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "desk_listener.h"
#include "lock_probe.h"
#include "scans.h"
#include "support/test_support.h"
#include "sync/retention.h"
#include "util/time.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_plan(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt.ok()) return;
  while (stmt->step().value_or(false)) std::printf("    %s\n", stmt->column_text(3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  const int visits = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const int raw_events = visits / 5;
  palvex::testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex-system.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok()) {
    std::fprintf(stderr, "database set-up failed\n");
    return 1;
  }
  const std::string old_day = *util::retention_cutoff_date(60) + "T10:00:00+00:00";
  const std::string today = util::now_rfc3339();
  auto start = Clock::now();
  {
    auto tx = db::Transaction::begin(*conn);
    auto visit = conn->prepare(
        "INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
        "cloud_sync_status, created_at) VALUES (?1, 'check_in', 'allowed', ?2, ?2, ?3, ?2)");
    auto item = conn->prepare(
        "INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, created_at, updated_at) "
        "VALUES (?1, 'cloud_attendance', 'attendance', ?1, '{}', ?2, ?3, ?3)");
    auto raw = conn->prepare(
        "INSERT INTO device_events(event_uuid, event_type, event_time, cloud_sync_status, created_at) "
        "VALUES (?1, 'access', ?2, ?3, ?2)");
    if (!tx.ok() || !visit.ok() || !item.ok() || !raw.ok()) return 1;
    for (int i = 0; i < visits; ++i) {
      // Even rows: 60 days old; of those, three in four synced.
      const bool old = i % 2 == 0;
      const bool synced = !old || i % 8 != 0;
      const std::string uuid = "visit-" + std::to_string(i);
      const std::string& time = old ? old_day : today;
      (void)visit->bind_all(uuid, time, synced ? "synced" : "pending");
      (void)visit->run();
      visit->reset();
      (void)item->bind_all(uuid, synced ? "done" : "pending", time);
      (void)item->run();
      item->reset();
      if (i < raw_events) {
        (void)raw->bind_all("raw-" + std::to_string(i), time, synced ? "synced" : "pending");
        (void)raw->run();
        raw->reset();
      }
    }
    if (!tx->commit().ok()) return 1;
  }
  (void)db::write_setting(*conn, "attendance_retention_days", "30");
  (void)conn->execute("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) "
                      "VALUES ('bench-1', 'front', '127.0.0.1', 'admin', 'now', 'now')");
  std::printf("set-up: %d visits, %d raw events, %d queue items in %.0f ms\n", visits, raw_events, visits,
              ms(Clock::now() - start));

  const std::string cutoff = *util::retention_cutoff_date(30);
  std::printf("query plans of one batch:\n");
  print_plan(*conn, "SELECT id, event_uuid, device_event_time FROM attendance_events WHERE device_event_time = '' "
                    "AND id > 0 AND device_event_time < '" + cutoff + "' AND +cloud_sync_status = 'synced' "
                    "ORDER BY device_event_time, id LIMIT 2000");
  print_plan(*conn, "SELECT id, event_uuid, device_event_time FROM attendance_events WHERE device_event_time > '' "
                    "AND device_event_time < '" + cutoff + "' AND +cloud_sync_status = 'synced' "
                    "ORDER BY device_event_time, id LIMIT 2000");
  print_plan(*conn, "UPDATE sync_queue SET status = 'done' WHERE queue_type = 'cloud_attendance' AND entity_id IN "
                    "(SELECT value FROM json_each('[]')) AND status IN ('pending', 'error')");

  auto state = std::make_shared<AppState>();
  *state->db_conn.lock() = std::move(*conn);
  std::unique_ptr<bench::DeskListener> listener = bench::DeskListener::start(state, dir.path());
  if (!listener) return 1;

  // Runs `work` while the probe waits for the lock and a terminal scans
  // once every 100 ms.
  struct Watched {
    bench::Samples holds;
    bench::Scans scans;
    double wall_ms = 0;
  };
  const auto watched = [&](auto work) {
    Watched w;
    std::atomic<bool> running{true};
    std::thread scanner([&] {
      w.scans = bench::scan_while(listener->port(), std::chrono::milliseconds(100), [&] { return running.load(); });
    });
    const auto begin = Clock::now();
    w.holds = bench::probed(state, [&] {
      work();
      running = false;
    });
    w.wall_ms = ms(Clock::now() - begin);
    scanner.join();
    return w;
  };
  // The floor: the same probe and scans on a desk where nothing else runs,
  // for about as long as the purge takes.
  const Watched idle = watched([] { std::this_thread::sleep_for(std::chrono::seconds(8)); });
  Result<sync::PurgeCounts> counts = sync::PurgeCounts{};
  Result<sync::PurgeCounts> again = sync::PurgeCounts{};
  const Watched first = watched([&] { counts = sync::purge_old_attendance(*state); });
  const Watched second = watched([&] { again = sync::purge_old_attendance(*state); });
  listener.reset();
  if (!counts.ok() || !again.ok()) {
    std::fprintf(stderr, "purge failed\n");
    return 1;
  }
  std::printf("%-34s %8s %12s %11s %7s %8s %8s %8s %7s\n", "purge", "time", "longest wait", "median wait", "scans",
              "ack p50", "ack p99", "ack max", "failed");
  const auto row = [](const char* what, const Watched& w, const std::string& note) {
    std::printf("%-34s %5.0f ms %9.1f ms %8.1f ms %7zu %8.2f %8.2f %8.2f %7d %s\n", what, w.wall_ms, w.holds.max(),
                w.holds.percentile(0.5), w.scans.latencies.values.size(), w.scans.latencies.percentile(0.5),
                w.scans.latencies.percentile(0.99), w.scans.latencies.max(), w.scans.failed, note.c_str());
  };
  row("idle desk (floor)", idle, "");
  row("first (deletes)", first,
      std::to_string(counts->attendance) + " visits, " + std::to_string(counts->devices) + " raw events");
  row("second (nothing left to delete)", second, std::to_string(again->attendance) + " visits");
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  return 0;
}
