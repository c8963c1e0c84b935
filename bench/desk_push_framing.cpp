// Pushes in one write, with and without a Content-Length, answered by the
// running desk program itself: palvex-system on a fresh home with one saved
// terminal at 127.0.0.1, its own listener on port 18787. Each push is timed
// from its last byte sent to the whole answer.
//
// The port is the desk's fixed one, so run it in a network namespace of its
// own (only loopback there, and no other desk's listener), under a display:
//   unshare -rn sh -c 'ip link set lo up && xvfb-run -a -s "-noreset" build/bench/bench_desk_push_framing [pushes]'
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "desk_process.h"
#include "hikvision/listen.h"
#include "one_write_push.h"
#include "support/test_support.h"

namespace {

using namespace palvex;

bool log_has(const std::filesystem::path& log_dir, const std::string& needle) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, failed)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Waits up to 60 s for the desk's listener to log that it listens.
bool wait_for_listener(const std::filesystem::path& log_dir) {
  for (int i = 0; i < 600; ++i) {
    if (log_has(log_dir, "listening for Hikvision access events")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool save_terminal(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 5000);
  const int rc = sqlite3_exec(
      db,
      "INSERT INTO devices(device_uuid, name, ip_address, username, direction, is_active, created_at, updated_at)"
      " VALUES ('bench-door', 'Bench door', '127.0.0.1', 'admin', 'both', 1, '2026-01-01T00:00:00+00:00',"
      " '2026-01-01T00:00:00+00:00')",
      nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::filesystem::path program = std::filesystem::path(PALVEX_BENCH_BINARY_DIR) / "palvex-system";
  testing::TempDir home;
  const std::filesystem::path data = home.path() / "share" / "com.palvex.system";

  // A first start makes the database; the terminal is saved while the desk is down.
  pid_t desk = bench::start_desk(home.path(), program);
  const bool first = wait_for_listener(data / "logs");
  bench::stop_desk(desk);
  if (!first || !save_terminal(data / "palvex-system.db")) {
    std::fprintf(stderr, "the desk did not start, or the terminal could not be saved\n");
    return 1;
  }
  std::filesystem::remove_all(data / "logs");
  desk = bench::start_desk(home.path(), program);
  if (!wait_for_listener(data / "logs")) {
    bench::stop_desk(desk);
    std::fprintf(stderr, "the desk did not listen again\n");
    return 1;
  }

  std::printf("palvex-system, one push every 100 ms in one write, the sender's side left open\n");
  std::printf("%-44s %6s %6s %9s %9s %9s\n", "push", "pushes", "failed", "p50 ms", "p99 ms", "max ms");
  int64_t serial = 1;
  for (bench::PushFraming framing : {bench::PushFraming::Length, bench::PushFraming::Json,
                                     bench::PushFraming::Multipart, bench::PushFraming::CutShort}) {
    const int pushes_of_kind = framing == bench::PushFraming::CutShort ? std::max(1, count / 10) : count;
    const bench::Pushes pushes = bench::one_write_pushes(hikvision::kEventListenerPort, framing, pushes_of_kind,
                                                         std::chrono::milliseconds(100), serial);
    serial += pushes_of_kind;
    std::printf("%-44s %6zu %6d %9.2f %9.2f %9.2f\n", bench::push_framing_name(framing),
                pushes.latencies.values.size(), pushes.failed, pushes.latencies.percentile(0.5),
                pushes.latencies.percentile(0.99), pushes.latencies.max());
  }
  bench::stop_desk(desk);
  return 0;
}
