#include <gtest/gtest.h>

#include <condition_variable>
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

}  // namespace
}  // namespace palvex::testing
