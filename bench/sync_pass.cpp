// One sync pass over a database whose work queue holds 1,000,000 'done'
// items (half terminal pushes, half cloud uploads) beside a little open
// work: the pending count, the status snapshot, a cloud pass that uploads
// 100 new visits, and a device-poll pass. Prints milliseconds per call.
#include <chrono>
#include <cstdio>
#include <functional>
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
#include "sync/sync_loop.h"
#include "sync/sync_status.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

// Measures what a large finished backlog costs the sync code, once with the index on the queue's
// entity and once without it. Each run seeds its own temporary database, moves the connection into
// a fresh AppState and from then on reaches it only through the db_conn lock. New visits are
// queued before the cloud passes are timed, and those passes talk to a local FakeCloud.
constexpr int kDoneItems = 1'000'000;

// Writes all rows through one prepared statement inside one transaction, which spares SQLite a
// commit per row. An error returns before the commit, and the caller then gives up the run.
bool seed_done_items(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn);
  if (!tx.ok()) return false;
  auto item = conn.prepare(
      "INSERT INTO sync_queue (uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '{}', 'done', 1, ?5, ?5)");
  if (!item.ok()) return false;
  const std::string time = "2026-01-05T10:00:00+04:00";
  for (int i = 0; i < kDoneItems; ++i) {
    // Even numbers become terminal pushes and odd ones cloud uploads: i = 4 gives done-4 with
    // member_push, i = 5 gives done-5 with attendance_event.
    const bool push = i % 2 == 0;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    item->reset();
    if (!item->bind_all("done-" + std::to_string(i), push ? "hikvision_member" : "cloud_attendance",
                        push ? "member_push" : "attendance_event", "old-" + std::to_string(i), time)
             .ok() ||
        !item->run().ok()) {
      return false;
    }
  }
  return tx->commit().ok();
}

// Adds each visit together with the queue item that refers to it by the same uuid. The round is
// part of the uuid, so rounds do not collide: round 2, visit 5 is new-2-5. The first error stops
// the loop and leaves the earlier rows in place.
Status add_new_visits(db::Connection& conn, int round) {
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = "new-" + std::to_string(round) + "-" + std::to_string(i);
    PV_RETURN_IF_ERROR(conn.execute(
        "INSERT INTO attendance_events (event_uuid, palvex_user_id, event_type, access_result, device_event_time, "
        "received_at, cloud_sync_status, created_at) VALUES (?1, 7, 'check_in', 'granted', ?2, ?2, 'pending', ?2)",
        uuid, "2026-01-05T10:00:00+04:00"));
    PV_RETURN_IF_ERROR(db::enqueue_sync_item(conn, db::kQueueCloudAttendance, "attendance_event", uuid, "{}"));
  }
  return ok_status();
}

// Reports the mean over all rounds, so one slow first call raises the figure. The body's own
// locking is included, and rounds must be above zero for the division.
void measure(const char* name, int rounds, const std::function<void(int)>& body) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) body(i);
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  std::printf("  %-42s %10.2f ms/call (%d calls)\n", name, elapsed.count() / rounds, rounds);
}

void run(bool entity_index) {
  std::printf("%s\n", entity_index ? "with entity index" : "without entity index");
  palvex::testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "palvex.db");
  if (!conn.ok() || !db::run_migrations(*conn).ok() || !seed_done_items(*conn)) {
    std::fprintf(stderr, "seeding failed\n");
    return;
  }
  // Dropped only after seeding, so both runs are filled in the same way and differ just in the
  // timed part.
  if (!entity_index) (void)conn->exec_script("DROP INDEX IF EXISTS idx_sync_queue_entity");

  // Declared before the state, so it is destroyed after it and is still there while the state goes
  // away.
  fakes::FakeCloud cloud;
  auto state = std::make_shared<AppState>();
  // The key has to be set before the token is saved below, because save_secret is given it.
  state->data_key.fill(5);
  (void)db::write_setting(*conn, "cloud_api_url", cloud.base_url());
  (void)db::write_setting(*conn, "installation_uuid", "bench-installation");
  (void)secure_storage::save_secret(*conn, state->data_key, "cloud_token", "bench-token");
  *state->db_conn.lock() = std::move(*conn);
  sync::set_fallback_cloud_url(cloud.base_url());

  // The lock is taken inside the body because count_pending works on a bare connection. The
  // snapshot below gets the whole state instead, and no lock is held around it.
  measure("count_pending", 20, [&](int) {
    auto c = state->db_conn.lock();
    (void)sync::count_pending(*c);
  });
  measure("sync_status_snapshot", 20, [&](int) { (void)sync::sync_status_snapshot(*state); });
  measure("note_cloud_failure + clear_cloud_queue_errors", 20, [&](int) {
    auto c = state->db_conn.lock();
    sync::note_cloud_failure(*c, "bench outage");
    sync::clear_cloud_queue_errors(*c);
  });
  // Queues 5 x 100 = 500 visits before the first cloud pass, so adding them is not timed. The lock
  // is released at the end of each round.
  for (int round = 0; round < 5; ++round) {
    auto c = state->db_conn.lock();
    if (!add_new_visits(*c, round).ok()) std::fprintf(stderr, "adding visits failed\n");
  }
  // Without the index one pass is enough to show the scans.
  const int passes = entity_index ? 5 : 1;
  measure("cloud pass uploading 100 visits", passes, [&](int) { (void)sync::run_cloud_sync(state); });
  measure("device-poll pass (no terminal)", passes, [&](int) { (void)sync::device_poll_pass(state); });
}

}  // namespace

int main() {
  palvex::testing::aim_default_services_at_loopback();
  // Line buffering shows each result as soon as it is printed, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("sync pass with %d done queue items, %u cores\n", kDoneItems, std::thread::hardware_concurrency());
  run(true);
  run(false);
  return 0;
}
