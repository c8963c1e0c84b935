// A full member download of 20,000 members for 4 terminals against the fake
// member service: wall time, peak memory, the longest wait for the database
// lock seen by another thread, and the event listener's acknowledgement
// latency while the download runs. Usage: bench_member_download [members].
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "lock_probe.h"
#include "scans.h"
#include "db/store.h"
#include "fakes/fake_member_service.h"
#include "desk_listener.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"
#include "sync/member_download.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

// ru_maxrss is a high-water mark, counted in KiB on Linux. It never falls when memory is freed, so
// the difference of two readings is growth past the earlier peak, not the memory in use between
// them.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using palvex::bench::ms;
using palvex::bench::probe_lock;
using palvex::bench::Samples;

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  const int members = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const int terminals = 4;
  palvex::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_key.fill(7);
  {
    auto conn = db::open_database(dir.path() / "palvex-system.db");
    if (!conn.ok() || !db::run_migrations(*conn).ok()) {
      std::fprintf(stderr, "database set-up failed\n");
      return 1;
    }
    *state->db_conn.lock() = std::move(*conn);
  }

  // The service lives in this process, so its member list and replies count in the peak printed at
  // the end.
  palvex::testing::FakeMemberService service;
  {
    std::vector<nlohmann::json> list;
    list.reserve(members);
    for (int i = 1; i <= members; ++i) list.push_back(palvex::testing::fake_member(i, "Member " + std::to_string(i)));
    service.script_full_list(palvex::testing::MemberServiceReply::json(palvex::testing::fake_member_list(list)));
  }
  {
    auto conn = state->db_conn.lock();
    bool ready = db::write_setting(*conn, "palvex_base_url", service.base_url()).ok() &&
                 secure_storage::save_secret(*conn, state->data_key, "palvex_token", "bench-token").ok();
    // Stops at the first failed insert, as ready is part of the condition. Terminal 3 becomes
    // bench-3, which ?1 puts in both device_uuid and name.
    for (int i = 1; i <= terminals && ready; ++i) {
      ready = conn->execute("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) "
                            "VALUES (?1, ?1, ?2, 'admin', 'now', 'now')",
                            "bench-" + std::to_string(i), "127.0.0." + std::to_string(i))
                  .ok();
    }
    if (!ready) {
      std::fprintf(stderr, "desk set-up failed\n");
      return 1;
    }
  }

  // Events are acknowledged from the inbox and recorded behind it, as on
  // the desk.
  std::unique_ptr<bench::DeskListener> listener = bench::DeskListener::start(state, dir.path());
  if (!listener) return 1;

  // Read after set-up, so memory already used for seeding and for the member list is in the
  // baseline.
  const long rss_before = peak_rss_kib();
  std::printf("%-44s %12s\n", "full member download", "value");
  // Both passes use one database, so the second meets the rows the first left.
  for (const char* pass : {"first (inserts)", "second (resets every open item)"}) {
    // The threads hold running, lock_waits and acks by reference, so both must be joined before
    // this pass ends. The samples are read after the joins and so need no lock of their own.
    std::atomic<bool> running{true};
    Samples lock_waits, acks;
    std::thread lock_probe([&] { lock_waits = probe_lock(state, running); });
    // A terminal posting one event every 20 ms.
    std::thread poster([&] {
      acks = bench::scan_while(listener->port(), std::chrono::milliseconds(20), [&] { return running.load(); }).latencies;
    });
    {
      auto conn = state->db_conn.lock();
      (void)db::write_sync_state(*conn, "force_full_member_sync", "1");
    }
    // The clock starts once the force flag is written, but the probe and the poster are already
    // running, so their samples may also cover that short write.
    auto start = Clock::now();
    auto text = sync::run_member_sync(state);
    auto elapsed = Clock::now() - start;
    // Both threads watch this flag; joining before it goes false would leave the probe looping for
    // good.
    running = false;
    lock_probe.join();
    poster.join();
    // Stays -1 when the count fails. The count comes after the joins, so its hold of the lock is
    // in neither sample set.
    int64_t open_items = -1;
    {
      auto conn = state->db_conn.lock();
      open_items = conn->query_int64("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'").value_or(-1);
    }
    std::printf("-- %s: %s, %d members x %d terminals, %lld open items\n", pass,
                text.ok() ? text->c_str() : text.error().message.c_str(), members, terminals,
                static_cast<long long>(open_items));
    std::printf("%-44s %9.0f ms\n", "  wall time", ms(elapsed));
    // This can read a little under the true hold: the probe sleeps 1 ms between tries, so a 50 ms
    // hold that begins just after it let go shows as about 49 ms.
    std::printf("%-44s %9.1f ms\n", "  longest database lock wait (probe)", lock_waits.max());
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement p50", acks.percentile(0.5));
    // The percentile is an index into the sorted samples: with 250 acknowledgements, 0.99 * 250 =
    // 247.5 picks index 247, the third largest. With 100 or fewer it lands on the last one, so p99
    // equals the maximum.
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement p99", acks.percentile(0.99));
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement max", acks.max());
    std::printf("%-44s %9zu\n", "  acknowledgements during the download", acks.values.size());
  }
  std::printf("%-44s %9ld MiB\n", "peak resident memory (process)", peak_rss_kib() / 1024);
  std::printf("%-44s %9ld MiB\n", "peak growth during the downloads", (peak_rss_kib() - rss_before) / 1024);
  std::printf("%-44s %9u\n", "cores", std::thread::hardware_concurrency());
  listener.reset();
  return 0;
}
