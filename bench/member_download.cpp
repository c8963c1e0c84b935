// A full member download of 20,000 members for 4 terminals against the fake
// member service: wall time, peak memory, the longest wait for the database
// lock seen by another thread, and the event listener's acknowledgement
// latency while the download runs. The same members are downloaded with
// their records given as objects and as arrays of values in field order,
// each on a fresh desk, alternating for `rounds` rounds.
// Usage: bench_member_download [members] [rounds].
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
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

// The record's values in the order of its positional form.
nlohmann::json as_array(const nlohmann::json& record, std::initializer_list<const char*> fields) {
  nlohmann::json values = nlohmann::json::array();
  for (const char* field : fields) {
    auto it = record.find(field);
    values.push_back(it == record.end() ? nlohmann::json() : *it);
  }
  return values;
}

// The same member as an object, or as an array holding every one of its
// values (an empty sync_action and a null photo where the object leaves
// them out).
nlohmann::json member_record(int id, bool positional) {
  nlohmann::json record = palvex::testing::fake_member(id, "Member " + std::to_string(id));
  if (!positional) return record;
  record["sync_action"] = "";
  record["membership"] = as_array(record["membership"], {"membership_id", "membership_type", "membership_status",
                                                         "plan_name", "start_date", "end_date", "payment_type",
                                                         "payment_status"});
  return as_array(record, {"palvex_user_id", "sync_action", "name", "account_status", "profile_image", "membership",
                           "access_allowed", "updated_at"});
}

struct PassFigures {
  double wall_ms = 0;
  double lock_ms = 0;
};

// One fresh desk with `terminals` terminals downloading the list twice
// (inserting, then resetting every open push item); prints each pass.
std::optional<std::vector<PassFigures>> run_desk(int members, bool positional, int terminals) {
  palvex::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_key.fill(7);
  {
    auto conn = db::open_database(dir.path() / "palvex-system.db");
    if (!conn.ok() || !db::run_migrations(*conn).ok()) {
      std::fprintf(stderr, "database set-up failed\n");
      return std::nullopt;
    }
    *state->db_conn.lock() = std::move(*conn);
  }

  palvex::testing::FakeMemberService service;
  size_t body_bytes = 0;
  {
    std::vector<nlohmann::json> list;
    list.reserve(members);
    for (int i = 1; i <= members; ++i) list.push_back(member_record(i, positional));
    auto reply = palvex::testing::MemberServiceReply::json(palvex::testing::fake_member_list(list));
    body_bytes = reply.body.size();
    service.script_full_list(reply);
  }
  {
    auto conn = state->db_conn.lock();
    bool ready = db::write_setting(*conn, "palvex_base_url", service.base_url()).ok() &&
                 secure_storage::save_secret(*conn, state->data_key, "palvex_token", "bench-token").ok();
    for (int i = 1; i <= terminals && ready; ++i) {
      ready = conn->execute("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) "
                            "VALUES (?1, ?1, ?2, 'admin', 'now', 'now')",
                            "bench-" + std::to_string(i), "127.0.0." + std::to_string(i))
                  .ok();
    }
    if (!ready) {
      std::fprintf(stderr, "desk set-up failed\n");
      return std::nullopt;
    }
  }

  // Events are acknowledged from the inbox and recorded behind it, as on
  // the desk.
  std::unique_ptr<bench::DeskListener> listener = bench::DeskListener::start(state, dir.path());
  if (!listener) return std::nullopt;

  std::printf("== records as %s (reply %.1f MiB)\n", positional ? "arrays" : "objects", body_bytes / 1048576.0);
  std::vector<PassFigures> figures;
  for (const char* pass : {"first (inserts)", "second (resets every open item)"}) {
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
    auto start = Clock::now();
    auto text = sync::run_member_sync(state);
    auto elapsed = Clock::now() - start;
    running = false;
    lock_probe.join();
    poster.join();
    int64_t open_items = -1;
    int64_t stored = -1;
    {
      auto conn = state->db_conn.lock();
      open_items = conn->query_int64("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'").value_or(-1);
      stored = conn->query_int64("SELECT COUNT(*) FROM members WHERE plan_name = 'Standard' AND access_allowed = 1")
                   .value_or(-1);
    }
    std::printf("-- %s: %s, %d members x %d terminals, %lld open items, %lld members stored\n", pass,
                text.ok() ? text->c_str() : text.error().message.c_str(), members, terminals,
                static_cast<long long>(open_items), static_cast<long long>(stored));
    std::printf("%-44s %9.0f ms\n", "  wall time", ms(elapsed));
    std::printf("%-44s %9.1f ms\n", "  longest database lock wait (probe)", lock_waits.max());
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement p50", acks.percentile(0.5));
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement p99", acks.percentile(0.99));
    std::printf("%-44s %9.1f ms\n", "  listener acknowledgement max", acks.max());
    std::printf("%-44s %9zu\n", "  acknowledgements during the download", acks.values.size());
    figures.push_back({ms(elapsed), lock_waits.max()});
  }
  listener.reset();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  const int members = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int terminals = 4;
  const long rss_before = peak_rss_kib();
  // [form][pass]: the figures of every round; form 0 objects, 1 arrays.
  Samples wall[2][2], lock[2][2];
  for (int round = 0; round < rounds; ++round) {
    for (int form = 0; form < 2; ++form) {
      auto figures = run_desk(members, form == 1, terminals);
      if (!figures) return 1;
      for (int pass = 0; pass < 2; ++pass) {
        wall[form][pass].values.push_back((*figures)[pass].wall_ms);
        lock[form][pass].values.push_back((*figures)[pass].lock_ms);
      }
    }
  }
  std::printf("\nmedians over %d round(s)       objects wall / lock    arrays wall / lock    arrays/objects\n", rounds);
  for (int pass = 0; pass < 2; ++pass) {
    const double ow = wall[0][pass].percentile(0.5), ol = lock[0][pass].percentile(0.5);
    const double aw = wall[1][pass].percentile(0.5), al = lock[1][pass].percentile(0.5);
    std::printf("%-28s %9.0f / %6.0f ms    %9.0f / %6.0f ms    %5.2f / %5.2f\n",
                pass == 0 ? "first pass (inserts)" : "second pass (resets)", ow, ol, aw, al, aw / ow, al / ol);
  }
  std::printf("%-44s %9ld MiB\n", "peak resident memory (process)", peak_rss_kib() / 1024);
  std::printf("%-44s %9ld MiB\n", "peak growth over the desks and downloads", (peak_rss_kib() - rss_before) / 1024);
  std::printf("%-44s %9u\n", "cores", std::thread::hardware_concurrency());
  return 0;
}
