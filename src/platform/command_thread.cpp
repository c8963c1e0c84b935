#include "platform/command_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "util/heap.h"
#include "util/thread.h"

namespace palvex::platform {

struct CommandThread::Queue {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
  const MemoryRelease release;
  // When the heap is next to be handed back, earliest first.
  std::vector<Clock::time_point> releases;

  explicit Queue(MemoryRelease rule) : release(std::move(rule)) {}

  // A job that ran long is followed by two releases: one soon after it, and
  // one later for what the window's thread frees after delivering the reply
  // (the large call arguments and reply copies made there).
  void note_job_time(Clock::time_point start, Clock::time_point end) {
    if (!release.after_long_job || end - start < release.long_job) return;
    releases = {end + release.first_delay, end + release.second_delay};
  }

  // Runs the releases that are due while no job waits; gives false when the
  // queue is closing and empty.
  bool wait_for_job(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (!jobs.empty()) return true;
      if (closing) return false;
      if (releases.empty()) {
        wake.wait(lock);
        continue;
      }
      if (Clock::now() < releases.front()) {
        wake.wait_until(lock, releases.front());
        continue;
      }
      releases.erase(releases.begin());
      lock.unlock();
      release.after_long_job();
      lock.lock();
    }
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!wait_for_job(lock)) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      const Clock::time_point start = Clock::now();
      try {
        job();
      } catch (...) {
        // One failing job must not end the thread and strand later calls.
      }
      std::lock_guard<std::mutex> lock(mutex);
      note_job_time(start, Clock::now());
    }
  }
};

MemoryRelease MemoryRelease::heap() {
  MemoryRelease rule;
  rule.after_long_job = util::release_free_heap;
  return rule;
}

CommandThread::CommandThread(MemoryRelease release) : queue_(std::make_shared<Queue>(std::move(release))) {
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
