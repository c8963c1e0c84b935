// Times the hot store calls (through the statement cache) and the time-text
// helpers that every recorded event uses. Prints microseconds per call.
#include <cstdio>
#include <string>

#include "db/database.h"
#include "db/store.h"
#include "hikvision/event_reference.h"
#include "bench_timing.h"
#include "support/test_support.h"
#include "util/time.h"

// Times store and time-helper calls one by one against a real database in a temporary directory,
// which is migrated first and then shared by all the database runs. The order matters: the
// settings and queue runs work on a nearly empty database, then a million raw events are inserted
// for the pull-floor run. Set-up failures end the program with 1, while results inside the timed
// calls are discarded, so a failing call is still timed.
int main() {
  palvex::testing::aim_default_services_at_loopback();
  using namespace palvex;
  testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex-system.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok()) {
    std::fprintf(stderr, "database set-up failed\n");
    return 1;
  }
  palvex::bench::measure("read_setting", 20000, [&](int) { (void)db::read_setting(*conn, "duplicate_window_secs"); });
  palvex::bench::measure("read_int_setting", 20000, [&](int) { (void)db::read_int_setting(*conn, "auto_lock_minutes", 15); });
  palvex::bench::measure("write_setting", 2000, [&](int i) { (void)db::write_setting(*conn, "bench", std::to_string(i)); });
  // The loop index goes into the entity id, so each call meets an id the queue does not hold yet
  // and adds a row.
  palvex::bench::measure("enqueue_sync_item (insert)", 2000, [&](int i) {
    (void)db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance", "ev-" + std::to_string(i), "{}");
  });
  // Repeats the ids of the run above with the same count, so each call finds its row already
  // there. It must stay after the insert run and keep the same id text.
  palvex::bench::measure("enqueue_sync_item (reset)", 2000, [&](int i) {
    (void)db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance", "ev-" + std::to_string(i), "{}");
  });
  // What every poll and every recorded event reads to find the pull floor,
  // beside a terminal's million raw events.
  const bool filled =
      conn->exec_script(
              "INSERT INTO devices(id, device_uuid, name, ip_address, username, serial_number, created_at,"
              " updated_at) VALUES (1, 'bench-door', 'Door', '127.0.0.1', 'admin', 'DS-BENCH0001', 'x', 'x');"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
              " INSERT INTO device_events(device_id, event_uuid, source_reference, event_type, event_time,"
              " payload_json, processed, created_at) SELECT 1, 'e' || i, 'terminal:DS-BENCH0001:serial:' || i,"
              " 'access', '2026-03-14T09:00:00+02:00', '{}', 1, 'x' FROM n;")
          .ok();
  if (!filled) {
    std::fprintf(stderr, "raw events could not be inserted\n");
    return 1;
  }
  // Each call loads the identity of device 1, the row inserted above, and then reads the log state
  // for it, so both lookups are in the figure.
  palvex::bench::measure("pull floor (1,000,000 raw events)", 20000, [&](int) {
    auto identity = hikvision::load_terminal_identity(*conn, 1);
    if (identity.ok()) (void)hikvision::read_event_log_state(*conn, *identity);
  });
  palvex::bench::measure("now_rfc3339", 100000, [](int) { (void)util::now_rfc3339(); });
  palvex::bench::measure("parse_timestamp (offset)", 100000,
          [](int) { (void)util::parse_timestamp("2026-03-14T09:41:07.412816+01:00"); });
  palvex::bench::measure("parse_timestamp (local wall time)", 100000,
          [](int) { (void)util::parse_timestamp("2026-03-14 09:41:07"); });
  return 0;
}
