// How soon a withdrawn access reaches the door: 20,000 members on 4 fake
// terminals, a revocation arriving in an incremental download, and the time
// until a terminal receives that member without access, once with 80,000
// routine re-pushes queued ahead of it and once (the floor) with none.
// Usage: bench_revocation_latency [members].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "fakes/fake_member_service.h"
#include "fakes/fake_terminal.h"
#include "lock_probe.h"
#include "secure_storage/sealed_secret.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"
#include "sync/sync_cycle.h"
#include "util/time.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

// True once `fake` was sent the member without a right plan (no access).
bool holds_without_access(const testing::FakeTerminal& fake, const std::string& employee) {
  // A user sent without the RightPlan key counts like one with an empty plan, as the default is an
  // empty array. The is_object test comes first because value() throws on anything but an object.
  for (const nlohmann::json& user : fake.pushed_users()) {
    if (user.is_object() && user.value("employeeNo", "") == employee &&
        user.value("RightPlan", nlohmann::json::array()).empty()) {
      return true;
    }
  }
  return false;
}

// Revokes `member` in an incremental download and runs sync cycles until
// the first terminal holds it without access; gives the seconds taken.
double revoke(const SharedState& state, testing::FakeMemberService& service,
              std::vector<std::unique_ptr<testing::FakeTerminal>>& terminals, int member) {
  {
    // A full download stamped as just done keeps the coming cycle on the incremental list scripted
    // below. The block ends before the cycles run, so that the lock is free for them.
    auto conn = state->db_conn.lock();
    (void)db::write_sync_state(*conn, "last_full_member_sync_at", util::now_rfc3339());
    (void)db::write_sync_state(*conn, "last_successful_member_sync_at", "2026-03-01T10:00:00+04:00");
  }
  // The list holds one member, and the false takes the access away. It is scripted before the
  // clock starts, so building it costs the result nothing.
  service.script_incremental_list(testing::MemberServiceReply::json(
      testing::fake_member_list({testing::fake_member(member, "Member " + std::to_string(member), false)})));
  // Starts before the first cycle, so fetching the revocation counts as well as pushing it.
  const auto start = Clock::now();
  // The limit is tested between cycles: one that starts just short of five minutes runs to its end
  // and can still give a result above the limit.
  while (Clock::now() - start < std::chrono::minutes(5)) {
    sync::run_sync_cycle(sync::PageEvents(), state);
    // The terminals are looked at after a whole cycle, so a push that lands 2 s into a first cycle
    // of 5 s gives 5 s. One terminal holding the change is enough.
    for (const auto& fake : terminals) {
      if (holds_without_access(*fake, std::to_string(member))) return bench::ms(Clock::now() - start) / 1000.0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int members = argc > 1 ? std::atoi(argv[1]) : 20'000;
  palvex::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  // Must be set before the token and the terminal passwords are sealed with it.
  state->data_key.fill(5);
  testing::FakeMemberService service;
  std::vector<std::unique_ptr<testing::FakeTerminal>> terminals;
  {
    auto conn = db::open_database(dir.path() / "palvex.db");
    if (!conn.ok() || !db::run_migrations(*conn).ok()) return 1;
    *state->db_conn.lock() = std::move(*conn);
  }
  {
    auto conn = state->db_conn.lock();
    bool ready = db::write_setting(*conn, "palvex_base_url", service.base_url()).ok() &&
                 secure_storage::save_secret(*conn, state->data_key, "palvex_token", "bench-token").ok();
    for (int i = 1; i <= 4 && ready; ++i) {
      // Each row takes its port and password from the running fake: the four share one host and
      // are told apart by port.
      terminals.push_back(std::make_unique<testing::FakeTerminal>());
      terminals.back()->script_push_target();
      const auto sealed = secure_storage::encrypt_secret(state->data_key, terminals.back()->auth().password);
      ready = sealed.ok() && conn->execute("INSERT INTO devices(id, device_uuid, name, ip_address, http_port, username, "
                                           "encrypted_password, created_at, updated_at) "
                                           "VALUES (?1, ?2, ?2, '127.0.0.1', ?3, 'admin', ?4, 'now', 'now')",
                                           int64_t{i}, "bench-" + std::to_string(i),
                                           static_cast<int64_t>(terminals.back()->port()), *sealed)
                                 .ok();
    }
    // Counts from 1 to ?1, so a limit of 3 gives 1, 2, 3. At the default size the members take one
    // statement, and the cross join with 4 devices makes 20,000 x 4 = 80,000 device_members rows.
    // The employee number equals the member id, which is what revoke looks for.
    const std::string series = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
    // Every member is on every terminal with access already.
    ready = ready &&
            conn->execute(series + "INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at) "
                                   "SELECT i, 'Member ' || i, 1, 'then', 'then' FROM n",
                          int64_t{members})
                .ok() &&
            conn->execute("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, "
                          "access_enabled, created_at, updated_at) SELECT d.id, m.palvex_user_id, m.palvex_user_id, "
                          "'synced', 1, 'then', 'then' FROM devices d CROSS JOIN members m")
                .ok();
    if (!ready) {
      std::fprintf(stderr, "desk set-up failed\n");
      return 1;
    }
  }

  // The floor has to run first, while the queue holds no routine rows. It withdraws member 1,
  // which the insert below therefore leaves out: at the default size that gives 19,999 members x 4
  // terminals = 79,996 rows.
  const double floor = revoke(state, service, terminals, 1);
  {
    // The routine re-pushes a full download leaves: one per member and terminal.
    auto conn = state->db_conn.lock();
    (void)conn->execute(
        "INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, created_at, "
        "updated_at) SELECT 'routine-' || d.id || '-' || m.palvex_user_id, 'hikvision_member', 'member', "
        "d.id || ':' || m.palvex_user_id, '{\"device_id\":' || d.id || ',\"palvex_user_id\":' || m.palvex_user_id || "
        "'}', 'pending', 0, 'then', 'then' FROM devices d CROSS JOIN members m WHERE m.palvex_user_id != 1");
  }
  int64_t queued = 0;
  {
    auto conn = state->db_conn.lock();
    // Counts everything pending, including anything the first run left, so it may differ from the
    // number just inserted; -1 means the count failed.
    queued = conn->query_int64("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'").value_or(-1);
  }
  // The last member still has access at this point and, with more than one member, has routine
  // pushes of its own waiting, one for each terminal.
  const double behind = revoke(state, service, terminals, members);
  std::printf("revocation to the door: %d members, 4 terminals, %u cores\n", members, std::thread::hardware_concurrency());
  std::printf("%-52s %10s\n", "run", "seconds");
  // A run that gave up after five minutes shows as -1.00 here and in the next row, and the exit
  // status stays 0.
  std::printf("%-52s %10.2f\n", "floor: nothing else queued", floor);
  std::printf("%-52s %10.2f  (%lld pushes queued)\n", "behind the routine re-pushes of a full download", behind,
              static_cast<long long>(queued));
  return 0;
}
