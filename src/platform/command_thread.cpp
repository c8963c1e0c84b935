#include "platform/command_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/thread.h"

namespace palvex::platform {

struct CommandThread::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closing = false;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // One failing job must not end the thread and strand later calls.
      }
    }
  }
};

CommandThread::CommandThread() : queue_(std::make_shared<Queue>()) {
  // The thread holds its own share, so it may outlive this object.
  running_ = util::spawn_named_thread("palvex-commands", [queue = queue_] { queue->run(); });
}

CommandThread::~CommandThread() {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->closing = true;
  queue_->wake.notify_all();
}

void CommandThread::post(std::function<void()> job) {
  if (!running_) {
    job();
    return;
  }
  std::lock_guard<std::mutex> lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  queue_->wake.notify_one();
}

}  // namespace palvex::platform
