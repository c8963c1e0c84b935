#include "logging/log_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/log_line.h"
#include "logging/logging.h"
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

LogWriter::LogWriter(std::filesystem::path log_dir, size_t capacity, Clock clock, FileWrite file_write)
    : log_dir_(std::move(log_dir)),
      capacity_(capacity),
      clock_(std::move(clock)),
      file_write_(file_write ? std::move(file_write)
                             : FileWrite([](int fd, const char* data, size_t size) { return ::write(fd, data, size); })) {}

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
  // Lines of one file go out in one write; `ends` marks where each ends.
  std::string pending;
  std::vector<size_t> ends;
  std::string pending_file;
  bool reports_loss = false;
  auto flush = [&] {
    if (ends.empty()) return;
    write_lines(pending_file, pending, ends, reports_loss);
    pending.clear();
    ends.clear();
  };
  for (std::string& line : batch) {
    std::string file_name = log_file_name(clock_());
    if (file_name != pending_file) flush();
    pending_file = std::move(file_name);
    if (ends.empty()) {
      reports_loss = dropped_ > 0 && enabled(Level::Warn, kTargetLogging);
      if (reports_loss) {
        pending += loss_line();
        ends.push_back(pending.size());
      }
    }
    pending += line;
    ends.push_back(pending.size());
  }
  flush();
}

void LogWriter::write_lines(const std::string& file_name, const std::string& text, const std::vector<size_t>& ends,
                            bool reports_loss) {
  const size_t whole = append(file_name, text, ends);
  const size_t lines = ends.size() - (reports_loss ? 1 : 0);
  if (reports_loss && whole > 0) {
    dropped_ = lines - (whole - 1);  // the loss is told; what this write lost is the next to tell
  } else {
    dropped_ += lines - whole;
  }
}

std::string LogWriter::loss_line() {
  return full_line(clock_(), Level::Warn,
                   line_body(kTargetLogging, "log lines dropped",
                             {{"dropped", dropped_}, {"detail", std::strerror(drop_errno_)}}));
}

// A failed cut is tried again before the next write: until it works, nothing
// more is written after the partial line.
bool LogWriter::cut_partial_line() {
  if (cut_at_ < 0) return true;
  if (::ftruncate(fd_, cut_at_) != 0) {
    drop_errno_ = errno;
    return false;
  }
  cut_at_ = -1;
  return true;
}

size_t LogWriter::append(const std::string& file_name, const std::string& text, const std::vector<size_t>& ends) {
  if (file_name != open_file_name_ || fd_ < 0) {
    if (fd_ >= 0) {
      cut_partial_line();
      ::close(fd_);
    }
    cut_at_ = -1;
    // A link in place of the day's file is never followed: the lines would
    // land wherever it points.
    fd_ = ::open((log_dir_ / file_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    open_file_name_ = file_name;
    // A day whose file cannot be opened loses its lines; the next batch tries again.
    if (fd_ < 0) {
      drop_errno_ = errno;
      return 0;
    }
  }
  if (!cut_partial_line()) return 0;
  // O_APPEND writes at the end, so the end is where this text begins.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = file_write_(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop_errno_ = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // The lines that reached the file whole; the start of one cut short is
  // taken off again, and it is lost with the rest.
  const size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
  const size_t kept = whole > 0 ? ends[whole - 1] : 0;
  if (kept < written && start >= 0) {
    cut_at_ = start + static_cast<off_t>(kept);
    cut_partial_line();
  }
  return whole;
}

}  // namespace palvex::logging
