// The desk program as a user starts it, under the current display (run it
// with xvfb-run): time from exec to the window shown and to the page loaded,
// the proportional set size of the desk and its web processes after 10 s of
// idle, and the CPU time they use over 30 s of idle. Each start gets a fresh
// home (first start: seeds the administrator) and is then started again on
// the same home (a restart).
//
//   bench_shell_idle [starts=3] [idle_seconds=30]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk_process.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::system_clock;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The wall-clock time of the first log line containing `needle`, or none.
std::optional<Clock::time_point> logged_at(const std::filesystem::path& log_dir, const std::string& needle) {
  std::error_code ec;
  if (!std::filesystem::exists(log_dir, ec)) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, ec)) {
    std::istringstream lines(read_file(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(needle) == std::string::npos) continue;
      // 2026-12-26T13:09:58.155309546+00:00
      std::tm tm{};
      if (!strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) continue;
      double fraction = std::atof(line.substr(19, 10).c_str());
      auto whole = Clock::from_time_t(timegm(&tm));
      return whole + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fraction));
    }
  }
  return std::nullopt;
}

// The desk and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    std::istringstream children(read_file("/proc/" + std::to_string(tree[i]) + "/task/" + std::to_string(tree[i]) +
                                          "/children"));
    pid_t child;
    while (children >> child) tree.push_back(child);
  }
  return tree;
}

std::string name_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A field of /proc/<pid>/smaps_rollup ("Pss:", "Rss:") in MB.
double rollup_mb(pid_t pid, const char* field) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

// User plus system CPU seconds of one process.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Start {
  double shown_ms = -1;
  double loaded_ms = -1;
};

Start measure_start(const std::filesystem::path& home, const std::filesystem::path& program, pid_t* pid_out) {
  std::filesystem::path logs = home / "share" / "com.palvex.system" / "logs";
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  Clock::time_point exec_at = Clock::now();
  pid_t pid = palvex::bench::start_desk(home, program, "debug");
  Start start;
  for (int i = 0; i < 600; ++i) {
    auto shown = logged_at(logs, "main window shown");
    auto loaded = logged_at(logs, "page loaded");
    if (shown && loaded) {
      start.shown_ms = std::chrono::duration<double, std::milli>(*shown - exec_at).count();
      start.loaded_ms = std::chrono::duration<double, std::milli>(*loaded - exec_at).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *pid_out = pid;
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under xvfb-run -a -s '-noreset'\n");
    return 2;
  }
  int starts = argc > 1 ? std::atoi(argv[1]) : 3;
  int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  std::filesystem::path program = std::filesystem::path(PALVEX_BENCH_BINARY_DIR) / "palvex-system";

  std::printf("%-28s %12s %12s\n", "start", "shown ms", "loaded ms");
  for (int i = 0; i < starts; ++i) {
    palvex::testing::TempDir home;
    for (const char* kind : {"first start", "restart"}) {
      pid_t pid = -1;
      Start start = measure_start(home.path(), program, &pid);
      std::printf("%-28s %12.0f %12.0f\n", kind, start.shown_ms, start.loaded_ms);
      palvex::bench::stop_desk(pid);
    }
  }

  palvex::testing::TempDir home;
  pid_t pid = -1;
  measure_start(home.path(), program, &pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::vector<pid_t> tree = process_tree(pid);
  double pss_total = 0, rss_total = 0, uss_total = 0;
  // PSS shares library pages among every process that maps them, the other
  // programs of the machine included; RSS counts them whole; USS (private
  // pages) counts none of them.
  std::printf("\nafter 10 s idle              PSS MB     RSS MB     USS MB\n");
  for (pid_t p : tree) {
    double pss = rollup_mb(p, "Pss:"), rss = rollup_mb(p, "Rss:");
    double uss = rollup_mb(p, "Private_Clean:") + rollup_mb(p, "Private_Dirty:");
    pss_total += pss;
    rss_total += rss;
    uss_total += uss;
    std::printf("  %-24s %8.1f   %8.1f   %8.1f\n", name_of(p).c_str(), pss, rss, uss);
  }
  std::printf("  %-24s %8.1f   %8.1f   %8.1f\n", "total", pss_total, rss_total, uss_total);

  std::vector<double> before;
  for (pid_t p : tree) before.push_back(cpu_seconds(p));
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double used = 0;
  std::printf("\nCPU time over %d s idle\n", idle_seconds);
  for (size_t i = 0; i < tree.size(); ++i) {
    double spent = cpu_seconds(tree[i]) - before[i];
    used += spent;
    std::printf("  %-24s %8.3f s\n", name_of(tree[i]).c_str(), spent);
  }
  std::printf("  %-24s %8.3f s\n", "total", used);
  palvex::bench::stop_desk(pid);
  return 0;
}
