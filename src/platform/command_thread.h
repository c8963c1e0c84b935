// The one thread on which command bodies run: one at a time, in the order
// they were posted, never on the window's thread, so a long body (a terminal
// exchange, a whole sync cycle) cannot freeze the window.
#pragma once

#include <functional>
#include <memory>

namespace palvex::platform {

class CommandThread {
 public:
  // Starts the thread "palvex-commands". When it cannot be started, jobs are
  // run on the posting thread instead, so no call is left unanswered.
  CommandThread();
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
