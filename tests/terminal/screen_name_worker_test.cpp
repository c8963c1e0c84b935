#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/fake_terminal_persons.h"
#include "hikvision/screen_name.h"
#include "sync/member_delivery.h"
#include "terminal/terminal_fixture.h"

namespace palvex::testing {
namespace {

using namespace std::chrono_literals;

// Holds the first person-record write on the terminal until released, and
// tells how many writes have reached the terminal.
class WriteGate {
 public:
  void install(FakePersonStore& persons) {
    persons.set_before_write([this](const nlohmann::json&) {
      std::unique_lock<std::mutex> lock(mutex_);
      const int number = ++arrived_;
      changed_.notify_all();
      if (number == 1) changed_.wait(lock, [&] { return released_; });
    });
  }
  bool wait_for_writes(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

// Threads of this process whose name is that of a screen-name worker (the
// system keeps the first 15 bytes of a thread name).
int live_screen_name_workers() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("palvex-screen-n")) ++count;
  }
  return count;
}

int count_lines(const LogCapture& log, const std::string& needle) {
  int count = 0;
  for (const std::string& line : log.lines()) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

class ScreenNameWorkerTest : public TerminalTest {
 protected:
  ScreenNameWorkerTest() { desk.add_member({17, "Ana", true, "Active", "active", std::nullopt}); }

  void start_worker(int64_t serial) {
    hikvision::start_screen_name_worker(desk.state(), {door, 17, "Check-in Ana", serial});
  }

  FakePersonStore persons{terminal};
  LogCapture captured;
};

TEST_F(ScreenNameWorkerTest, WritesTheNextDirectionInFrontOfTheName) {
  start_worker(41);
  ASSERT_TRUE(eventually([&] { return captured.contains("device screen name updated for next scan"); }));
  EXPECT_EQ((*persons.record("17"))["name"], "Check-in Ana");
  EXPECT_EQ((*persons.record("17"))["Valid"]["enable"], true);
}

TEST_F(ScreenNameWorkerTest, ARevocationQueuedWhileTheWorkerRunsIsNotUndone) {
  WriteGate gate;
  gate.install(persons);
  start_worker(42);
  ASSERT_TRUE(gate.wait_for_writes(1, 20s));  // the worker is mid-push

  // The member loses access; the queued delivery pushes the revocation.
  desk.exec("UPDATE members SET access_allowed = 0 WHERE palvex_user_id = 17");
  Status delivered;
  std::thread delivery([&] { delivered = sync::deliver_member_to_device(desk.state(), 17, door); });
  // A delivery racing the worker would write now; it must wait for the worker.
  EXPECT_FALSE(gate.wait_for_writes(2, 500ms));
  gate.release();
  delivery.join();
  ASSERT_TRUE(delivered.ok()) << delivered.error().detail;
  ASSERT_TRUE(eventually([&] { return captured.contains("device screen name updated for next scan"); }));

  const auto writes = persons.writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().second["Valid"]["enable"], false);
  EXPECT_EQ((*persons.record("17"))["doorRight"], "");
}

TEST_F(ScreenNameWorkerTest, ReadsTheMembersAccessJustBeforeThePush) {
  desk.exec("UPDATE members SET account_status = 'suspended' WHERE palvex_user_id = 17");
  start_worker(43);
  ASSERT_TRUE(eventually([&] { return captured.contains("device screen name updated for next scan"); }));
  EXPECT_EQ((*persons.record("17"))["Valid"]["enable"], false);
}

TEST_F(ScreenNameWorkerTest, AnUnreachableTerminalGivesOneWarning) {
  terminal.stop();
  start_worker(44);
  ASSERT_TRUE(eventually([&] { return captured.contains("device name Check-in/out update failed"); }));
  EXPECT_TRUE(captured.contains("44"));
}

// A busy door must not grow one thread per scan: the terminal gets one
// worker, and while it pushes, newer prompts replace older ones of the same
// member.
TEST_F(ScreenNameWorkerTest, ABusyDoorRunsOneWorkerThatKeepsTheLatestPromptPerMember) {
  for (int64_t member = 18; member <= 21; ++member) desk.add_member({member, "Member", true, "Active", "active", {}});
  WriteGate gate;
  gate.install(persons);
  int64_t serial = 100;
  for (int round = 0; round < 10; ++round) {
    for (int64_t member = 17; member <= 21; ++member) {
      hikvision::start_screen_name_worker(desk.state(),
                                          {door, member, "Member " + std::to_string(member), ++serial});
    }
  }
  ASSERT_TRUE(gate.wait_for_writes(1, 20s));
  EXPECT_EQ(live_screen_name_workers(), 1);
  gate.release();

  auto all_written = [&] {
    for (int64_t member = 17; member <= 21; ++member) {
      auto record = persons.record(std::to_string(member));
      if (!record || (*record)["name"] != "Check-in Member " + std::to_string(member)) return false;
    }
    return live_screen_name_workers() == 0;
  };
  ASSERT_TRUE(eventually(all_written));
  // The held push, then the latest waiting prompt of each member.
  const int pushes = count_lines(captured, "device screen name updated for next scan");
  EXPECT_GE(pushes, 5);
  EXPECT_LE(pushes, 6);
}

}  // namespace
}  // namespace palvex::testing
