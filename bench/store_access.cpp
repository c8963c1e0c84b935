// Times the hot store calls (through the statement cache) and the time-text
// helpers that every recorded event uses. Prints microseconds per call.
#include <chrono>
#include <cstdio>
#include <string>

#include "db/database.h"
#include "db/store.h"
#include "support/test_support.h"
#include "util/time.h"

namespace {

template <class F>
void measure(const char* name, int rounds, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body(i);
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%-34s %9.2f us/call (%d calls)\n", name, elapsed.count() / rounds, rounds);
}

}  // namespace

int main() {
  palvex::testing::aim_default_services_at_loopback();
  using namespace palvex;
  testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex-system.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok()) {
    std::fprintf(stderr, "database set-up failed\n");
    return 1;
  }
  measure("read_setting", 20000, [&](int) { (void)db::read_setting(*conn, "duplicate_window_secs"); });
  measure("read_int_setting", 20000, [&](int) { (void)db::read_int_setting(*conn, "auto_lock_minutes", 15); });
  measure("write_setting", 2000, [&](int i) { (void)db::write_setting(*conn, "bench", std::to_string(i)); });
  measure("enqueue_sync_item (insert)", 2000, [&](int i) {
    (void)db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance", "ev-" + std::to_string(i), "{}");
  });
  measure("enqueue_sync_item (reset)", 2000, [&](int i) {
    (void)db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance", "ev-" + std::to_string(i), "{}");
  });
  measure("now_rfc3339", 100000, [](int) { (void)util::now_rfc3339(); });
  measure("parse_timestamp (offset)", 100000,
          [](int) { (void)util::parse_timestamp("2026-03-14T09:41:07.412816+01:00"); });
  measure("parse_timestamp (local wall time)", 100000,
          [](int) { (void)util::parse_timestamp("2026-03-14 09:41:07"); });
  return 0;
}
