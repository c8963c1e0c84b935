// Drains 100 queued member pushes to the fake terminal, which answers every
// person request 50 ms late, pass after pass as the device-poll thread
// would. Prints pushes per second and the time per pass.
// Usage: bench_work_queue_drain [members].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/store.h"
#include "fakes/fake_terminal.h"
#include "secure_storage/sealed_secret.h"
#include "support/test_support.h"
#include "sync/member_push_job.h"
#include "sync/work_queue.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;
constexpr auto kLatency = std::chrono::milliseconds(50);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The reply is captured by value because the temporary that main passes in is gone by the time a
// request arrives. The sleep comes before the return, so the client waits the full latency for its
// answer.
palvex::testing::FakeHandler late(palvex::testing::FakeReply reply) {
  return [reply](const palvex::testing::FakeRequest&) {
    std::this_thread::sleep_for(kLatency);
    return reply;
  };
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  // Text that is not a number becomes 0, which queues nothing, so the drain loop makes no pass.
  const int members = argc > 1 ? std::atoi(argv[1]) : 100;
  palvex::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  // Set before the device password is sealed below, because the sync later works from this same
  // state and its key.
  state->data_key.fill(3);
  palvex::testing::FakeTerminal terminal;
  terminal.on("PUT", "/ISAPI/AccessControl/UserInfo/", late(palvex::testing::FakeReply::status_code(1)));
  terminal.on("POST", "/ISAPI/AccessControl/UserInfo/Search",
              late(palvex::testing::FakeReply::json(R"({"UserInfoSearch":{"numOfMatches":0}})")));
  // A pass that also asks for events gets zero of them, so no event work is added to the push
  // times.
  terminal.on("POST", "/ISAPI/AccessControl/AcsEvent",
              late(palvex::testing::FakeReply::json(
                  R"({"AcsEvent":{"numOfMatches":0,"totalMatches":0,"responseStatusStrg":"NO MATCH"}})")));
  {
    auto conn = db::open_database(dir.path() / "palvex-system.db");
    if (!conn.ok() || !db::run_migrations(*conn).ok()) return 1;
    auto sealed = secure_storage::encrypt_secret(state->data_key, terminal.auth().password);
    if (!sealed.ok()) return 1;
    bool ready = conn->execute("INSERT INTO devices(device_uuid, name, ip_address, http_port, username, "
                               "encrypted_password, created_at, updated_at) VALUES ('d', 'Door', '127.0.0.1', ?1, ?2, ?3, 'now', 'now')",
                               static_cast<int64_t>(terminal.port()), terminal.auth().username, *sealed)
                     .ok();
    // Read before the member inserts, since each later insert moves the connection's last row id
    // on.
    int64_t device = conn->last_insert_rowid();
    for (int i = 1; i <= members && ready; ++i) {
      ready = conn->execute("INSERT INTO members(palvex_user_id, name, access_allowed, created_at, updated_at) "
                            "VALUES (?1, ?2, 1, 'now', 'now')",
                            static_cast<int64_t>(i), "Member " + std::to_string(i))
                  .ok();
      sync::MemberPushJob job{device, i};
      // Testing ready first keeps a failed member insert from being queued and from being hidden
      // by a later success.
      ready = ready && db::enqueue_sync_item(*conn, sync::kMemberPushQueueType, sync::kMemberPushEntityType,
                                             sync::member_push_entity_id(job), sync::member_push_payload(job))
                           .ok();
    }
    if (!ready) return 1;
    *state->db_conn.lock() = std::move(*conn);
  }

  // Everything not marked done counts as open, whatever its status. A failed count gives -1, which
  // ends the drain loop because it is not above 0. The lock is released on return, before the sync
  // pass starts.
  auto open_items = [&] {
    auto conn = state->db_conn.lock();
    return conn->query_int64("SELECT COUNT(*) FROM sync_queue WHERE status != 'done'").value_or(-1);
  };
  int passes = 0;
  double longest_pass = 0;
  auto start = Clock::now();
  // The cap ends the run when some item never reaches done and the count would stay above 0.
  while (open_items() > 0 && passes < 1000) {
    auto pass_start = Clock::now();
    auto text = sync::run_hikvision_sync(state);
    if (!text.ok()) {
      std::fprintf(stderr, "pass failed: %s\n", text.error().message.c_str());
      return 1;
    }
    longest_pass = std::max(longest_pass, ms(Clock::now() - pass_start));
    ++passes;
  }
  // This span also holds the counting queries between passes, which the single pass times leave
  // out.
  const double total = ms(Clock::now() - start);
  std::printf("%-40s %10s\n", "work-queue drain (50 ms per request)", "value");
  std::printf("%-40s %10d\n", "pushes", members);
  std::printf("%-40s %10d\n", "passes", passes);
  std::printf("%-40s %7.0f ms\n", "total", total);
  // The rate divides the members queued, not those confirmed: 100 members in 2500 ms print 40.0.
  // Read it together with the items left open.
  std::printf("%-40s %10.1f\n", "pushes per second", members / (total / 1000.0));
  std::printf("%-40s %7.0f ms\n", "longest pass", longest_pass);
  std::printf("%-40s %10lld\n", "items left open", static_cast<long long>(open_items()));
  std::printf("%-40s %10u\n", "cores", std::thread::hardware_concurrency());
  return 0;
}
