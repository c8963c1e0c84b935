// A full member download as the desk does it, with the member service in a
// process of its own (palvex-fake-member-service) so that the desk's memory
// is measured alone: peak resident memory before and after, and the longest
// hold of the database lock seen by another thread, beside the same probe on
// the idle desk. Usage: bench_member_download_memory [members] (60,000).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "db/database.h"
#include "db/store.h"
#include "lock_probe.h"
#include "secure_storage/secrets_table.h"
#include "support/test_support.h"
#include "sync/member_download.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;

// KiB on Linux, divided down to whole MiB. It is the highest level so far in the life of the
// process, so a later reading is never lower.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Starts the fake service with `members` members; gives its pid and base URL.
std::pair<pid_t, std::string> start_service(int members) {
  // The path starts from this executable, whatever the working directory: build/bench/x leads to
  // build/tests/palvex-fake-member-service.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::string program = (exe.parent_path().parent_path() / "tests" / "palvex-fake-member-service").string();
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  // A failed fork gives -1 and takes the parent's path below: with no child holding the write end,
  // the read finds end of file and the result is -1 with an empty URL.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const std::string count = std::to_string(members);
    ::execl(program.c_str(), program.c_str(), count.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and stdio flushing that the child
    // copied from its parent.
    _exit(127);
  }
  ::close(out[1]);
  // Reading waits for the service to print its first line. The parent's own write end has to be
  // closed first, or a child that died early would never show as end of file.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "palvex_base_url=";
  // rfind from position 0 is a starts-with test. The pid goes back even without a URL, so that
  // main can stop the child.
  if (line.rfind(prefix, 0) != 0) return {pid, ""};
  return {pid, line.substr(prefix.size())};
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int members = argc > 1 ? std::atoi(argv[1]) : 60'000;
  const auto [service_pid, base_url] = start_service(members);
  if (base_url.empty()) {
    std::fprintf(stderr, "the fake member service did not start\n");
    if (service_pid > 0) ::kill(service_pid, SIGTERM);
    return 1;
  }
  palvex::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_key.fill(7);
  {
    auto conn = db::open_database(dir.path() / "palvex-system.db");
    bool ready = conn.ok() && db::run_migrations(*conn).ok() && db::write_setting(*conn, "palvex_base_url", base_url).ok() &&
                 secure_storage::save_secret(*conn, state->data_key, "palvex_token", "bench-token").ok();
    for (int i = 1; i <= 4 && ready; ++i) {
      ready = conn->execute("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) "
                            "VALUES (?1, ?1, ?2, 'admin', 'now', 'now')",
                            "bench-" + std::to_string(i), "127.0.0." + std::to_string(i))
                  .ok();
    }
    if (!ready) {
      ::kill(service_pid, SIGTERM);
      return 1;
    }
    *state->db_conn.lock() = std::move(*conn);
  }
  const bench::Samples idle = bench::probed(state, [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  const long before = peak_rss_mib();
  Result<std::string> text = std::string();
  const auto start = Clock::now();
  const bench::Samples holds = bench::probed(state, [&] { text = sync::run_member_sync(state); });
  const double wall = bench::ms(Clock::now() - start);
  const long after = peak_rss_mib();
  ::kill(service_pid, SIGTERM);
  ::waitpid(service_pid, nullptr, 0);

  std::printf("full member download: %d members x 4 terminals (%s), %u cores\n", members,
              text.ok() ? text->c_str() : text.error().message.c_str(), std::thread::hardware_concurrency());
  std::printf("%-40s %12s %14s\n", "run", "wall ms", "longest wait");
  std::printf("%-40s %12s %11.1f ms\n", "idle desk (floor)", "-", idle.max());
  std::printf("%-40s %12.0f %11.1f ms\n", "download", wall, holds.max());
  // The member data's transaction is the longest hold; the next is the
  // longest piece of owed pushes (or of another thread's work).
  std::vector<double> waits = holds.values;
  std::sort(waits.begin(), waits.end(), std::greater<>());
  std::printf("%-40s %12s %11.1f ms\n", "  next longest wait", "-", waits.size() > 1 ? waits[1] : 0.0);
  std::printf("peak resident memory: %ld MiB before the download, %ld MiB after (+%ld MiB)\n", before, after,
              after - before);
  return text.ok() ? 0 : 1;
}
