// The one thread on which command bodies run: one at a time, in the order
// they were posted, never on the window's thread, so a long body (a terminal
// exchange, a whole sync cycle) cannot freeze the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace palvex::platform {

// What the thread does after a long job (an export of 100,000 visits, a
// member download, a purge): the memory such a job freed is handed back in
// the quiet moments after it, off every door's path and without the
// database lock.
struct MemoryRelease {
  // Runs on the command thread, between jobs; none: nothing is released.
  std::function<void()> after_long_job;
  std::chrono::milliseconds long_job{250};
  std::chrono::milliseconds first_delay{3'000};
  std::chrono::milliseconds second_delay{30'000};

  // The desk's rule: the heap's free pages go back to the system.
  static MemoryRelease heap();
};

class CommandThread {
 public:
  // Starts the thread "palvex-commands". When it cannot be started, jobs are
  // run on the posting thread instead, so no call is left unanswered.
  explicit CommandThread(MemoryRelease release = MemoryRelease::heap());
  // Lets the thread finish what was posted, then end.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job` behind every job posted before it.
  void post(std::function<void()> job);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  bool running_ = false;
};

}  // namespace palvex::platform
