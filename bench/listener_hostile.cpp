// The event listener against a hostile network and against long database
// work, each figure beside its floor from the same run:
//  1. acknowledgement latency of a terminal's events (127.0.0.1) with no
//     flood, and while 500 slow connections from 127.0.0.9 (one byte a
//     second, reconnecting when closed) hold the listener;
//  2. acknowledgement latency with one scan every 100 ms on an idle desk,
//     and while another thread holds the main database in a write
//     transaction of 3 s after another (what a full member download or a
//     large purge does);
//  3. peak memory of a desk process (palvex-fake-event-desk) while 64
//     requests of 2 MiB arrive at once: events, and picture bytes that are
//     not UTF-8.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/event_desk.h"
#include "fakes/loopback_client.h"
#include "hikvision/event_recorder.h"
#include "hikvision/listen.h"
#include "hikvision/listen_request.h"
#include "logging/init_logging.h"
#include "scans.h"
#include "support/test_support.h"

namespace {

using namespace palvex;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Acknowledgement times of one run in milliseconds, with failed scans counted apart from them.
struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  // Sorts a copy and picks one sample by rank, without interpolating: with 200 samples, 0.5 gives
  // index 100 and 0.99 gives index 198, the second largest. The min keeps a fraction of 1.0 inside
  // the vector, and an empty run gives 0.
  double at(double fraction) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

void print_row(const char* what, const Latencies& l) {
  std::printf("%-52s %6zu %6d %9.2f %9.2f %9.2f\n", what, l.ms.size(), l.failed, l.at(0.5), l.at(0.99), l.max());
}

// One scan every `gap` for `count` scans.
Latencies scans(uint16_t port, int count, std::chrono::milliseconds gap) {
  // The post-decrement makes the predicate true for exactly the first `count` calls and false on
  // the next one.
  int left = count;
  bench::Scans done = bench::scan_while(port, gap, [&] { return left-- > 0; });
  return Latencies{std::move(done.latencies.values), done.failed};
}

// `connections` slow senders from `source`: each sends a byte a second and
// connects again as soon as the desk closes it.
class SlowFlood {
 public:
  // Splits the connections evenly over ten threads, so 500 gives 50 each. The division drops a
  // remainder, so pass a multiple of ten.
  SlowFlood(uint16_t port, const std::string& source, int connections) {
    for (int t = 0; t < 10; ++t) {
      // Port, source and share are copied because the threads outlive the constructor's
      // parameters. The captured `this` means the flood must stay at one address while it runs.
      threads_.emplace_back([this, port, source, share = connections / 10] {
        std::vector<std::unique_ptr<testing::LoopbackClient>> held;
        for (int i = 0; i < share; ++i) held.push_back(std::make_unique<testing::LoopbackClient>(port, source));
        while (!stop_) {
          for (auto& client : held) {
            // The bytes sent never include a line end, so a request head is never completed. A
            // failed send is taken as a closed connection and replaced at once.
            if (!client->send("P")) {
              client = std::make_unique<testing::LoopbackClient>(port, source);
              ++reconnects_;
            }
          }
          // The one-second pause is cut into 100 ms steps so that the destructor does not wait a
          // full second for each thread.
          for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  // The flag has to be set before the joins, since the threads loop until they see it.
  ~SlowFlood() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  long reconnects() const { return reconnects_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::vector<std::thread> threads_;
};

void flood_section(uint16_t port) {
  std::printf("\n1. terminal scans (one every 20 ms) beside a slow flood from 127.0.0.9\n");
  std::printf("%-52s %6s %6s %9s %9s %9s\n", "run", "scans", "failed", "p50 ms", "p99 ms", "max ms");
  print_row("no flood (floor)", scans(port, 200, std::chrono::milliseconds(20)));
  // Starts only after the floor has been measured, and floods until the function returns.
  SlowFlood flood(port, "127.0.0.9", 500);
  // Gives the flood time to open its connections before the measured scans begin.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print_row("500 slow connections from 127.0.0.9", scans(port, 200, std::chrono::milliseconds(20)));
  std::printf("  (flood reconnects after being closed: %ld)\n", flood.reconnects());
}

void long_work_section(const testing::EventDesk& desk, uint16_t port) {
  std::printf("\n2. one scan every 100 ms while the main database is held\n");
  std::printf("%-52s %6s %6s %9s %9s %9s\n", "run", "scans", "failed", "p50 ms", "p99 ms", "max ms");
  print_row("idle desk (floor)", scans(port, 200, std::chrono::milliseconds(100)));
  std::atomic<bool> stop{false};
  // A plain int is enough: the holder alone writes it, and it is read only after the join.
  int holds = 0;
  std::thread holder([&] {
    while (!stop) {
      {
        // The lock is declared before the transaction, so the transaction ends first and the lock
        // is released last, at the close of this block.
        auto conn = desk.state()->db_conn.lock();
        Result<db::Transaction> tx = db::Transaction::begin(*conn);
        (void)conn->execute("UPDATE settings SET updated_at = updated_at");
        // The update above sets a column to its own value, so the transaction writes without
        // changing data. It then stays open for 3 s, or until `stop`, which is polled every 5 ms.
        const auto until = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < until && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (tx.ok()) (void)tx->commit();
      }
      ++holds;
      // Sleeps with the lock released, which gives waiting threads a chance to take it between
      // holds.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  print_row("write transactions of 3 s back to back", scans(port, 200, std::chrono::milliseconds(100)));
  stop = true;
  holder.join();
  // The clock starts after the join, so the remainder of the last hold is not counted as recording
  // time.
  const auto start = Clock::now();
  (void)hikvision::drain_event_inbox(desk.state());
  std::printf("  (holds: %d; the inbox was recorded %.0f ms after the last hold)\n", holds,
              Millis(Clock::now() - start).count());
}

// The desk as a process of its own, so that its memory is its alone.
struct DeskProcess {
  // Stays -1 until a fork succeeds. The check for a positive value matters because kill with -1
  // would signal every process the user may signal.
  pid_t pid = -1;
  uint16_t port = 0;
  ~DeskProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the program with its standard output on a pipe and reads the port from the first line it
// prints, blocking until then. On failure `desk.pid` may already be set, and the destructor of
// DeskProcess then reaps the child.
bool start_desk_process(const std::string& program, const std::filesystem::path& db, DeskProcess& desk) {
  int out[2];
  if (pipe(out) != 0) return false;
  desk.pid = fork();
  if (desk.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), db.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // The parent must drop its write end, otherwise a child that dies early would never produce end
  // of file and the read below would hang.
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) return false;
  desk.port = static_cast<uint16_t>(std::stoi(line));
  return true;
}

// Finds a line such as "VmRSS:   1234 kB" and returns 1234, as stol skips the blanks and stops at
// the unit. Gives -1 when the process or the key is absent.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void memory_section(const std::string& program, const std::filesystem::path& dir) {
  std::printf("\n3. peak memory of a desk process during 64 concurrent 2 MiB requests\n");
  std::printf("%-52s %12s %12s %10s\n", "body", "before KiB", "peak KiB", "answered");
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  std::string events;
  for (int64_t i = 1; events.size() < kBody - 400; ++i) {
    events += testing::event_notification({.serial = 10'000'000 + i, .employee_no = std::to_string(i)}) + "\r\n";
  }
  // Pads with blanks to exactly 2,097,152 bytes, so both bodies have the same size.
  events.resize(kBody, ' ');
  std::string binary(kBody, '\0');
  // The remainder lies in 0 to 126, so each byte falls in 0x80 to 0xFE. Byte 1 is 0x84 (131 % 127
  // = 4), a continuation byte with no lead byte before it, which is already invalid UTF-8.
  for (std::size_t i = 0; i < kBody; ++i) binary[i] = static_cast<char>(0x80 | ((i * 131) % 0x7F));
  binary[0] = '{';
  const std::vector<std::pair<const char*, std::string>> bodies = {{"events (about 6,000 per request)", events},
                                                                   {"bytes that are not UTF-8", binary}};
  int round = 0;
  for (const auto& [what, body] : bodies) {
    // Each body gets its own folder, memory-1 and then memory-2, so the second desk does not
    // inherit data from the first.
    const std::filesystem::path db = dir / ("memory-" + std::to_string(++round)) / "palvex-system.db";
    std::filesystem::create_directories(db.parent_path());
    {
      // Four terminals, so that no one address meets its own cap.
      testing::EventDesk setup(db);
      for (int t = 1; t <= 4; ++t) setup.add_device("127.0.0." + std::to_string(t));
    }
    // A new process for each body, because VmHWM is a high-water mark and would carry the first
    // body's peak into the second row.
    DeskProcess desk;
    if (!start_desk_process(program, db, desk)) {
      std::printf("%-52s desk did not start (%s)\n", what, program.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = status_kib(desk.pid, "VmRSS");
    const std::string request = testing::post_request(body);
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 64; ++i) {
      senders.emplace_back([&, i] {
        testing::LoopbackClient client(desk.port, "127.0.0." + std::to_string(1 + i % 4));
        client.send(request);
        // Any reply bytes count as answered; the status is not looked at.
        if (!client.read_to_end(std::chrono::seconds(60)).empty()) ++answered;
      });
    }
    for (std::thread& t : senders) t.join();
    // The peak is read while the desk still runs; its destructor kills it at the end of this
    // round.
    std::printf("%-52s %12ld %12ld %7d/64\n", what, before, status_kib(desk.pid, "VmHWM"), answered.load());
  }
}

}  // namespace

int main(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Goes up from the benchmark's own folder to its sibling: build/bench/x leads to
  // build/tests/palvex-fake-event-desk.
  const std::string program =
      std::filesystem::path(argv[0]).parent_path().parent_path() / "tests" / "palvex-fake-event-desk";
  // Selects one section by "flood", "hold" or "memory"; without an argument all three run.
  const std::string only = argc > 1 ? argv[1] : "";
  testing::TempDir dir;
  auto log_guard = logging::init_logging(dir.path() / "logs");
  std::printf("cores: %u\n", std::thread::hardware_concurrency());

  if (only.empty() || only == "flood" || only == "hold") {
    testing::EventDesk desk(dir.path() / "palvex-system.db");
    desk.add_device("127.0.0.1");
    Result<hikvision::EventListener> bound = hikvision::EventListener::bind("127.0.0.1", 0);
    if (!bound.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().detail.c_str());
      return 1;
    }
    // The threads below capture `stop`, `desk` and `bound` by reference, so both must be joined
    // before this block ends.
    std::atomic<bool> stop{false};
    std::thread recorder([&] { hikvision::run_event_recorder(desk.state(), &stop); });
    std::thread server([&] { bound->serve(desk.state()); });
    if (only.empty() || only == "flood") flood_section(bound->port());
    if (only.empty() || only == "hold") long_work_section(desk, bound->port());
    // The listener stops first and the recorder last, so the recorder keeps running for as long as
    // events can still arrive.
    bound->stop();
    server.join();
    stop = true;
    recorder.join();
  }
  if (only.empty() || only == "memory") memory_section(program, dir.path());
  return 0;
}
