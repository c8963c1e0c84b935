// A desk killed in the middle of a stream of events must have kept every
// event it acknowledged: the acknowledgement is sent only once the event is
// committed to the inbox, and start-up records what the inbox holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/event_desk.h"
#include "fakes/fake_member_service.h"
#include "fakes/loopback_client.h"
#include "hikvision/listen_request.h"
#include "sync/member_download.h"

namespace palvex::testing {
namespace {

constexpr int kSenders = 4;
constexpr std::size_t kAcksBeforeKill = 120;

// Starts the listening desk on `db_path`; gives its pid and port.
// `mode` is empty, "--long-work", or "--member-downloads" followed by the
// member service's address.
bool start_desk(const std::filesystem::path& db_path, pid_t& pid, uint16_t& port,
                const std::vector<std::string>& mode = {}) {
  int out[2];
  if (pipe(out) != 0) return false;
  const std::string program = std::string(PALVEX_TEST_BINARY_DIR) + "/tests/palvex-fake-event-desk";
  pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args{const_cast<char*>(program.c_str()), const_cast<char*>(db_path.c_str())};
    for (const std::string& arg : mode) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (pid < 0 || line.empty()) return false;
  port = static_cast<uint16_t>(std::stoi(line));
  return true;
}

TEST(KilledDesk, KeepsEveryEventItAcknowledged) {
  TempDir dir;
  const std::filesystem::path db_path = dir.path() / "palvex-system.db";
  { EventDesk(db_path).add_device("127.0.0.1"); }

  pid_t pid = 0;
  uint16_t port = 0;
  ASSERT_TRUE(start_desk(db_path, pid, port));

  std::mutex mutex;
  std::set<int64_t> acknowledged;
  std::atomic<bool> killed{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int64_t n = 0; !killed; ++n) {
        const int64_t serial = s * 1'000'000 + n + 1;
        const EventFields fields{.serial = serial, .employee_no = std::to_string(serial)};
        LoopbackClient client(port);
        if (!client.connected() || !client.send(post_request(event_notification(fields)))) return;
        if (client.read_to_end(std::chrono::seconds(20)) != hikvision::listener_response(serial)) return;
        std::lock_guard<std::mutex> lock(mutex);
        acknowledged.insert(serial);
      }
    });
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (acknowledged.size() >= kAcksBeforeKill) break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // died on its own: the checks below fail
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  killed = true;
  waitpid(pid, nullptr, 0);
  for (std::thread& sender : senders) sender.join();

  ASSERT_GE(acknowledged.size(), kAcksBeforeKill);
  EventDesk reopened(db_path);
  for (int64_t serial : acknowledged) {
    EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM attendance_events WHERE raw_event_reference = 'row:device-1:serial:" +
                             std::to_string(serial) + "'"),
              1)
        << serial;
  }
}

// Senders post events with serials from `first` on until `killed`; gives
// the serials they saw acknowledged.
class Senders {
 public:
  Senders(uint16_t port, int64_t first) {
    for (int s = 0; s < kSenders; ++s) {
      threads_.emplace_back([this, port, first, s] {
        for (int64_t n = 0; !killed_; ++n) {
          const int64_t serial = first + s * 100'000 + n;
          LoopbackClient client(port);
          if (!client.connected() ||
              !client.send(post_request(event_notification({.serial = serial, .employee_no = std::to_string(serial)})))) {
            return;
          }
          if (client.read_to_end(std::chrono::seconds(20)) != hikvision::listener_response(serial)) return;
          std::lock_guard<std::mutex> lock(mutex_);
          acknowledged_.insert(serial);
        }
      });
    }
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_.size();
  }
  std::set<int64_t> stop() {
    killed_ = true;
    for (std::thread& t : threads_) t.join();
    return acknowledged_;
  }

 private:
  std::atomic<bool> killed_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::set<int64_t> acknowledged_;
};

TEST(KilledDesk, AKillAtAnyMomentDuringLongWorkLosesNoAcknowledgedEvent) {
  TempDir dir;
  const std::filesystem::path db_path = dir.path() / "palvex-system.db";
  { EventDesk(db_path).add_device("127.0.0.1"); }
  std::mt19937 random(std::random_device{}());
  std::set<int64_t> acknowledged;
  for (int round = 0; round < 4; ++round) {
    // Each start records what the last kill left in the inbox.
    pid_t pid = 0;
    uint16_t port = 0;
    ASSERT_TRUE(start_desk(db_path, pid, port, {"--long-work"}));
    Senders senders(port, (round + 1) * 1'000'000);
    // A few acknowledgements first (a desk that never answers fails below).
    for (int wait = 0; wait < 5000 && senders.count() < 5; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::set<int64_t> seen = senders.stop();
    acknowledged.insert(seen.begin(), seen.end());
  }
  ASSERT_GE(acknowledged.size(), 20u);
  EventDesk reopened(db_path);
  for (int64_t serial : acknowledged) {
    EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM attendance_events WHERE raw_event_reference = 'row:device-1:serial:" +
                             std::to_string(serial) + "'"),
              1)
        << serial;
  }
  // Nothing recorded twice, whatever the kills interrupted.
  EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM attendance_events"),
            reopened.count("SELECT COUNT(DISTINCT raw_event_reference) FROM attendance_events"));
  EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM device_events"),
            reopened.count("SELECT COUNT(DISTINCT source_reference) FROM device_events"));
}

// A desk killed at random moments of full member downloads (its member data
// in one transaction, the pushes it owes queued afterwards in pieces) keeps
// the all-or-nothing result, and the next start queues every owed push: each
// cached member ends with exactly one open push per active terminal.
TEST(KilledDesk, AKillDuringAMemberDownloadLosesNoPush) {
  constexpr int kMembers = 3000;
  FakeMemberService service;
  std::vector<nlohmann::json> members;
  for (int i = 1; i <= kMembers; ++i) members.push_back(fake_member(i, "Member " + std::to_string(i)));
  service.script_full_list(MemberServiceReply::json(fake_member_list(members)));
  TempDir dir;
  const std::filesystem::path db_path = dir.path() / "palvex-system.db";
  {
    EventDesk desk(db_path);
    desk.add_device("127.0.0.1");
    desk.add_device("127.0.0.2");
  }
  std::mt19937 random(std::random_device{}());
  for (size_t round = 0; round < 5; ++round) {
    pid_t pid = 0;
    uint16_t port = 0;
    ASSERT_TRUE(start_desk(db_path, pid, port, {"--member-downloads", service.base_url()}));
    for (int wait = 0; wait < 5000 && service.request_count() <= round; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_GE(service.request_count(), 5u);
  EventDesk reopened(db_path);
  ASSERT_TRUE(sync::queue_owed_pushes(*reopened.state()).ok());
  const int64_t cached = reopened.count("SELECT COUNT(*) FROM members");
  EXPECT_TRUE(cached == 0 || cached == kMembers) << cached;
  EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM sync_queue WHERE queue_type = 'hikvision_member' "
                           "AND status IN ('pending', 'error')"),
            cached * 2);
  EXPECT_EQ(reopened.count("SELECT COUNT(DISTINCT entity_id) FROM sync_queue"),
            reopened.count("SELECT COUNT(*) FROM sync_queue"));
  EXPECT_EQ(reopened.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'member_pushes_%'"), 0);
}

}  // namespace
}  // namespace palvex::testing
