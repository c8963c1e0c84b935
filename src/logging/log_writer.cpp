/*
 * Moves lines from a bounded queue to daily files on one background thread. Callers push under the
 * mutex; run swaps the whole queue out and writes it unlocked, so disk time never holds up a push.
 * One condition variable serves both directions: it wakes the thread for lines or a stop, and
 * wakes shutdown once finished_ is set.
 */
#include "logging/log_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "util/thread.h"

namespace palvex::logging {

std::string log_file_name(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor rounds down before the epoch too: -0.5 s becomes -1, which falls on 1969-12-31, where
  // truncation would give 1970-01-01.
  time_t secs = static_cast<time_t>(floor<seconds>(instant.time_since_epoch()).count());
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char date[32];
  size_t used = strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return "palvex-system.log." + std::string(date, used);
}

LogWriter::LogWriter(std::filesystem::path log_dir, size_t capacity, Clock clock)
    : log_dir_(std::move(log_dir)), capacity_(capacity), clock_(std::move(clock)) {}

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LogWriter::start() {
  std::shared_ptr<LogWriter> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || stopping_) return;
  // The lambda's shared pointer keeps the writer alive until run returns, even if every other
  // owner has gone.
  running_ = util::spawn_named_thread("palvex-log-writer", [self] { self->run(); });
  if (!running_) {
    stopping_ = true;
    queue_.clear();
  }
}

bool LogWriter::push(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(line));
  }
  changed_.notify_one();
  return true;
}

void LogWriter::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // Without a thread nothing would ever set finished_, so the wait is skipped.
  if (running_) changed_.wait(lock, [this] { return finished_; });
}

void LogWriter::run() {
  for (;;) {
    std::deque<std::string> batch;
    bool stop;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      batch.swap(queue_);
      // Nothing is queued once stopping is set, so this batch is the last.
      stop = stopping_;
    }
    write_out(batch);
    if (stop) break;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void LogWriter::write_out(std::deque<std::string>& batch) {
  std::string pending;
  std::string pending_file;
  for (std::string& line : batch) {
    std::string file_name = log_file_name(clock_());
    // Lines are joined into one write per day. When the name changes within a batch, the text
    // gathered for the earlier day goes out first, so two lines before midnight UTC and one after
    // make two appends.
    if (file_name != pending_file && !pending.empty()) {
      append(pending_file, pending);
      pending.clear();
    }
    pending_file = std::move(file_name);
    pending += line;
  }
  if (!pending.empty()) append(pending_file, pending);
}

void LogWriter::append(const std::string& file_name, const std::string& text) {
  if (file_name != open_file_name_ || fd_ < 0) {
    if (fd_ >= 0) ::close(fd_);
    // A link in place of the day's file is never followed: the lines would
    // land wherever it points.
    fd_ = ::open((log_dir_ / file_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    open_file_name_ = file_name;
    // A day whose file cannot be opened loses its lines; the next batch tries again.
    if (fd_ < 0) return;
  }
  size_t written = 0;
  // write may take only part of the text, so the loop resumes at the first unwritten byte; an
  // error other than EINTR gives up the rest.
  while (written < text.size()) {
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace palvex::logging
