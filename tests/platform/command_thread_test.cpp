#include "platform/command_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/window_thread.h"
#include "util/thread.h"

namespace palvex::platform {
namespace {

TEST(CommandThread, RunsJobsOneAtATimeInOrderOffThePostingThread) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  std::vector<std::string> names;
  int running = 0;
  int max_running = 0;
  {
    CommandThread thread;
    for (int i = 0; i < 50; ++i) {
      // `i` is captured by value, since the loop changes it before the job may run.
      thread.post([&, i] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // The count is raised and lowered under two separate locks with a yield between them, so
          // overlapping jobs would be seen as a maximum of 2.
          max_running = std::max(max_running, ++running);
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        order.push_back(i);
        names.push_back(util::current_thread_name());
        done.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers jobs that finished before the wait began, and the time limit turns
    // a hang into a failure.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 50; }));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(max_running, 1);
  for (const std::string& name : names) EXPECT_EQ(name, "palvex-commands");
}

TEST(CommandThread, FinishesWhatWasPostedAfterItIsDropped) {
  // The jobs hold shares of this state, so it outlives the test body even if some run after the
  // wait has timed out.
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto mutex = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::condition_variable>();
  {
    CommandThread thread;
    for (int i = 0; i < 5; ++i) {
      thread.post([=] {
        std::lock_guard<std::mutex> lock(*mutex);
        ++*finished;
        done->notify_all();
      });
    }
  }
  std::unique_lock<std::mutex> lock(*mutex);
  EXPECT_TRUE(done->wait_for(lock, std::chrono::seconds(30), [&] { return *finished == 5; }));
}

// A long job is followed by the two releases, run on the command thread
// between jobs and never during one; short jobs bring none.
TEST(CommandThread, ReleasesMemoryTwiceAfterALongJobOnly) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "job" and "release", in order
    std::vector<std::string> release_threads;
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](const std::string& event) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->events.push_back(event);
    if (event == "release") seen->release_threads.push_back(util::current_thread_name());
    seen->changed.notify_all();
  };
  auto count = [seen](const std::string& event) {
    return std::count(seen->events.begin(), seen->events.end(), event);
  };
  MemoryRelease rule;
  rule.after_long_job = [note] { note("release"); };
  rule.long_job = std::chrono::milliseconds(40);
  rule.first_delay = std::chrono::milliseconds(20);
  rule.second_delay = std::chrono::milliseconds(120);
  CommandThread thread(rule);

  for (int i = 0; i < 5; ++i) thread.post([note] { note("job"); });
  thread.post([note] {
    note("job");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  });
  // Jobs posted meanwhile go first; the releases wait for a quiet queue.
  for (int i = 0; i < 3; ++i) thread.post([note] { note("job"); });
  {
    std::unique_lock<std::mutex> lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(30), [&] { return count("release") == 2; }));
    EXPECT_EQ(count("job"), 9);
    EXPECT_EQ(seen->events.back(), "release");
    EXPECT_EQ(seen->events[seen->events.size() - 2], "release");
  }
  for (const std::string& name : seen->release_threads) EXPECT_EQ(name, "palvex-commands");

  // Short jobs only: nothing more is released.
  for (int i = 0; i < 5; ++i) thread.post([note] { note("job"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(count("job"), 14);
  EXPECT_EQ(count("release"), 2);
}

TEST(WindowThread, WorkHandedOverRunsOnTheLoopThreadAndIsAwaited) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  bool seen_after_wait = false;
  std::thread worker([&] {
    // Local to the worker and read right after the call, so it is true there only if the call
    // waited for the work.
    bool ran = false;
    run_on_window_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    seen_after_wait = ran;
    // Posted after the awaited work; without it g_main_loop_run would not return.
    post_to_window_thread([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(seen_after_wait);
  EXPECT_EQ(ran_on, loop_thread);
}

TEST(WindowThread, WorkPostedWhileNoLoopRunsWaitsForTheLoopThread) {
  // Before the loop starts (and after it quits) no thread holds the context;
  // the work must still not run on the posting thread.
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::optional<std::thread::id> ran_on;
  std::thread worker([&] { post_to_window_thread([&] { ran_on = std::this_thread::get_id(); }); });
  worker.join();
  EXPECT_FALSE(ran_on.has_value());
  // The iteration does not block and returns FALSE once nothing is ready, so the loop ends even if
  // the work never arrived.
  while (!ran_on && g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(ran_on.has_value());
  EXPECT_EQ(*ran_on, loop_thread);
}

TEST(WindowThread, WaitingOnTheLoopThreadItselfRunsTheWorkDirectly) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool ran = false;
  post_to_window_thread([&] {
    // Queueing here and then waiting would deadlock: the waiting thread is the one that has to run
    // the work.
    run_on_window_thread([&] { ran = true; });
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace palvex::platform
