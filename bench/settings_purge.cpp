// A settings save that shortens the retention to 30 days on the club of
// bench_visit_commands (1,000,000 visits over 180 days, all synced, with their
// raw events), in a wiring that runs what start-up runs: the page's command
// thread, "palvex-sync" and "palvex-device-poll", "palvex-purge", and the
// event road (inbox, recorder, listener) with a terminal scanning every
// 100 ms. The commands go through the command thread as the window posts
// them and are timed from the post to the reply.
//
// Prints the save's reply time and that of a get_dashboard posted right
// behind it, get_dashboard (one every 200 ms) while the
// purge runs beside its figure on the same desk just before, the purge's wall
// time (from the save's post to the end of the last purge) and rate, the
// longest wait for the database lock, the scans' acknowledgements; and the
// floor: the same purge on a copy of the club where nothing else runs.
//
//   bench_settings_purge [dashboard_gap_ms [floor]]   ("floor": only the floor)
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "club.h"
#include "db/database.h"
#include "db/store.h"
#include "desk_listener.h"
#include "fakes/command_desk.h"
#include "lock_probe.h"
#include "platform/command_thread.h"
#include "scans.h"
#include "support/test_support.h"
#include "sync/purge_requests.h"
#include "sync/retention.h"
#include "sync/sync_loop.h"
#include "util/thread.h"
#include "util/time.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using bench::ms;

struct Reply {
  double ms = 0;
  bool ok = false;
};

// One command posted to the command thread; get() waits for its reply.
class Posted {
 public:
  Posted(platform::CommandThread& thread, fakes::CommandDesk& desk, const std::string& name, std::string args)
      : start_(Clock::now()) {
    thread.post([this, &desk, name, args = std::move(args)] {
      const bool ok = desk.call(name, args).text.starts_with("{\"ok\":true");
      answered_.set_value({ms(Clock::now() - start_), ok});
    });
  }
  Reply get() { return answered_.get_future().get(); }

 private:
  Clock::time_point start_;
  std::promise<Reply> answered_;
};

Reply call_on(platform::CommandThread& thread, fakes::CommandDesk& desk, const std::string& name,
              const std::string& args) {
  return Posted(thread, desk, name, args).get();
}

int64_t count(const SharedState& state, const std::string& sql) {
  auto conn = state->db_conn.lock();
  return conn->query_int64(sql).value_or(-1);
}

bool purge_idle(AppState& state) {
  std::lock_guard lock(state.purge_control.mutex);
  return !state.purge_control.requested && !state.purge_control.running;
}

void print_samples(const char* label, const bench::Samples& s, const std::string& note = "") {
  std::printf("%-44s %7zu %9.1f %9.1f %9.1f %s\n", label, s.values.size(), s.percentile(0.5), s.percentile(0.99),
              s.max(), note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC0", 1);
  tzset();
  palvex::testing::aim_default_services_at_loopback();
  const auto dashboard_gap = std::chrono::milliseconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);

  fakes::CommandDesk desk;
  desk.add_user("palvex", "bench-password");
  const std::string token = desk.sign_in("palvex", "bench-password");
  const SharedState& state = desk.state();
  const int64_t midnight = *util::day_number(util::local_today()) * 86400;
  const auto setup_start = Clock::now();
  {
    auto conn = state->db_conn.lock();
    if (!bench::generate_club(*conn, midnight) || !conn->exec_script("PRAGMA wal_checkpoint(TRUNCATE)").ok()) {
      return 1;
    }
  }
  const std::string cutoff = *util::retention_cutoff_date(30);
  const int64_t old_visits =
      count(state, "SELECT COUNT(*) FROM attendance_events WHERE device_event_time < '" + cutoff + "'");
  const int64_t old_raw = count(state, "SELECT COUNT(*) FROM device_events WHERE event_time < '" + cutoff + "'");
  std::printf("set-up: the club (%d members, %lld visits, %lld raw events) in %.1f s; to go at 30 days: %lld visits, "
              "%lld raw events\n",
              bench::kMembers, static_cast<long long>(count(state, "SELECT COUNT(*) FROM attendance_events")),
              static_cast<long long>(count(state, "SELECT COUNT(*) FROM device_events")),
              ms(Clock::now() - setup_start) / 1000, static_cast<long long>(old_visits),
              static_cast<long long>(old_raw));
  std::fflush(stdout);

  // The floor: the same purge on a copy of the club, nothing else running.
  double floor_ms = 0;
  sync::PurgeCounts floor_counts;
  {
    const std::filesystem::path copy = desk.data_dir() / "floor.db";
    {
      auto conn = state->db_conn.lock();
      auto stmt = conn->prepare("VACUUM INTO ?1");
      if (!stmt.ok() || !stmt->bind(1, copy.string()).ok() || !stmt->run().ok()) return 1;
    }
    auto quiet = std::make_shared<AppState>();
    auto opened = db::open_database(copy);
    if (!opened.ok() || !db::write_setting(*opened, "attendance_retention_days", "30").ok()) return 1;
    *quiet->db_conn.lock() = std::move(*opened);
    const auto start = Clock::now();
    auto counts = sync::purge_old_attendance(*quiet);
    floor_ms = ms(Clock::now() - start);
    if (!counts.ok()) return 1;
    floor_counts = *counts;
    *quiet->db_conn.lock() = db::Connection();
    std::filesystem::remove(copy);
    std::filesystem::remove(copy.string() + "-wal");
    std::filesystem::remove(copy.string() + "-shm");
  }

  if (argc > 2 && std::string(argv[2]) == "floor") {
    std::printf("floor, the purge alone on a copy: %lld visits, %lld raw events in %.1f s: %.0f rows/s\n",
                static_cast<long long>(floor_counts.attendance), static_cast<long long>(floor_counts.devices),
                floor_ms / 1000, (floor_counts.attendance + floor_counts.devices) / (floor_ms / 1000));
    return 0;
  }

  // The desk's threads, as start-up starts them (the cycles every 15 s, the
  // shortest interval the setting allows, so that cycles ask for purges
  // while the big one runs).
  std::unique_ptr<bench::DeskListener> listener = bench::DeskListener::start(state, desk.data_dir());
  if (!listener) return 1;
  sync::set_sync_loop_timing({.device_poll_period = std::chrono::milliseconds(4000),
                              .sync_interval = std::chrono::milliseconds(15'000)});
  (void)util::spawn_named_thread("palvex-device-poll", [state] { sync::device_poll_loop(state); });
  (void)sync::start_purge_thread(state);
  (void)util::spawn_named_thread("palvex-sync", [state] { sync::sync_loop({}, state); });
  platform::CommandThread commands;
  const std::string dashboard_args = json{{"session_token", token}}.dump();

  // Runs `phase` with scans every 100 ms and the lock probe beside it.
  struct Watched {
    bench::Samples dashboard;
    bench::Samples holds;
    bench::Scans scans;
    int dashboard_failed = 0;
  };
  const auto watched = [&](auto more) {
    Watched w;
    std::atomic<bool> running{true};
    std::thread scanner([&] {
      w.scans = bench::scan_while(listener->port(), std::chrono::milliseconds(100), [&] { return running.load(); });
    });
    w.holds = bench::probed(state, [&] {
      // `more` is asked every 10 ms, so that the end of the purge is seen
      // within that, whatever the gap between the dashboards.
      auto next = Clock::now();
      while (more()) {
        if (Clock::now() >= next) {
          const Reply reply = call_on(commands, desk, "get_dashboard", dashboard_args);
          w.dashboard.values.push_back(reply.ms);
          if (!reply.ok) ++w.dashboard_failed;
          next = Clock::now() + dashboard_gap;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      running = false;
    });
    scanner.join();
    return w;
  };

  // Idle: the same desk for 10 s before the save (its first cycle has run).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle_end = Clock::now() + std::chrono::seconds(10);
  const Watched idle = watched([&] { return Clock::now() < idle_end; });

  json settings = {{"palvex_base_url", ""},           {"palvex_sync_interval_secs", 60}, {"cloud_api_url", ""},
                   {"installation_uuid", "bench"},    {"installation_name", "Reception"},
                   {"duplicate_window_secs", 2},      {"attendance_mode", "toggle"},
                   {"attendance_retention_days", 30}, {"auto_lock_minutes", 15},
                   {"minimize_to_tray", true},        {"launch_at_startup", false},
                   {"setup_completed", true},         {"setup_skipped", false}};
  const std::string save_args = json{{"session_token", token}, {"settings", settings}}.dump();
  // The save, and a dashboard posted right behind it (the page's next
  // refresh), as the window posts them.
  const auto save_start = Clock::now();
  Posted posted_save(commands, desk, "save_settings", save_args);
  Posted posted_behind(commands, desk, "get_dashboard", dashboard_args);
  const Reply save = posted_save.get();
  const Reply behind = posted_behind.get();
  Clock::time_point purge_end;
  const Watched during = watched([&] {
    if (!purge_idle(*state)) return true;
    purge_end = Clock::now();
    return false;
  });
  const double wall_ms = ms(purge_end - save_start);
  const int64_t gone_visits =
      old_visits - count(state, "SELECT COUNT(*) FROM attendance_events WHERE device_event_time < '" + cutoff + "'");
  const int64_t gone_raw =
      old_raw - count(state, "SELECT COUNT(*) FROM device_events WHERE event_time < '" + cutoff + "'");
  listener.reset();

  std::printf("\nload average at the end: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("save_settings (retention 30 days), post to reply: %.1f ms%s\n", save.ms, save.ok ? "" : " (FAILED)");
  std::printf("get_dashboard posted right behind it, post to reply: %.1f ms%s\n", behind.ms,
              behind.ok ? "" : " (FAILED)");
  std::printf("%-44s %7s %9s %9s %9s (ms)\n", "", "n", "p50", "p99", "max");
  print_samples("get_dashboard, idle desk (floor)", idle.dashboard,
                idle.dashboard_failed ? std::to_string(idle.dashboard_failed) + " failed" : "");
  print_samples("get_dashboard, while the purge runs", during.dashboard,
                during.dashboard_failed ? std::to_string(during.dashboard_failed) + " failed" : "");
  print_samples("lock wait, idle desk", idle.holds);
  print_samples("lock wait, while the purge runs", during.holds);
  print_samples("scan acknowledgement, idle desk", idle.scans.latencies,
                std::to_string(idle.scans.failed) + " failed");
  print_samples("scan acknowledgement, while the purge runs", during.scans.latencies,
                std::to_string(during.scans.failed) + " failed");
  const double rows = static_cast<double>(gone_visits + gone_raw);
  const double floor_rows = static_cast<double>(floor_counts.attendance + floor_counts.devices);
  std::printf("purge in the desk: %lld visits, %lld raw events in %.1f s (from the save's post): %.0f rows/s\n",
              static_cast<long long>(gone_visits), static_cast<long long>(gone_raw), wall_ms / 1000,
              rows / (wall_ms / 1000));
  std::printf("floor, the purge alone on a copy: %lld visits, %lld raw events in %.1f s: %.0f rows/s\n",
              static_cast<long long>(floor_counts.attendance), static_cast<long long>(floor_counts.devices),
              floor_ms / 1000, floor_rows / (floor_ms / 1000));
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::fflush(stdout);
  // The desk's threads never stop; nothing may run the destructors of what
  // they still use, so the club's 1 GB folder goes by hand.
  std::error_code ignored;
  std::filesystem::remove_all(desk.data_dir(), ignored);
  std::_Exit(0);
}
