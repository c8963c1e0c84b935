// The background file writer: a bounded queue of finished lines and one
// thread that appends them to the file of the current UTC day,
// "palvex-system.log.YYYY-MM-DD" in the log folder. A line reaches the file
// whole or not at all; lines the file could not take (a full disk) are
// counted, and the first write that works again begins with a WARN line
// "log lines dropped" that says how many.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palvex::logging {

inline constexpr size_t kQueueCapacity = 128000;

// The file name for the UTC calendar day of `instant`.
std::string log_file_name(std::chrono::system_clock::time_point instant);

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  // Decides the file's day; injectable so tests can cross midnight UTC.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to the open file as write(2) does; injectable so tests can fill
  // the disk.
  using FileWrite = std::function<ssize_t(int fd, const char* data, size_t size)>;

  explicit LogWriter(std::filesystem::path log_dir, size_t capacity = kQueueCapacity,
                     Clock clock = [] { return std::chrono::system_clock::now(); }, FileWrite file_write = nullptr);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Starts the writer thread "palvex-log-writer". Lines queued before are
  // written first. When the thread cannot start, the writer refuses lines.
  void start();

  // Queues one line without waiting. False when the line was dropped: the
  // queue is full or the writer has shut down.
  bool push(std::string line);

  // Writes every queued line, ends the thread and waits for it. Later lines
  // are dropped. Safe to call more than once.
  void shutdown();

 private:
  void run();
  void write_out(std::deque<std::string>& batch);
  void write_lines(const std::string& file_name, const std::string& text, const std::vector<size_t>& ends,
                   bool reports_loss);
  size_t append(const std::string& file_name, const std::string& text, const std::vector<size_t>& ends);
  bool cut_partial_line();
  std::string loss_line();

  const std::filesystem::path log_dir_;
  const size_t capacity_;
  const Clock clock_;
  const FileWrite file_write_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool running_ = false;
  bool finished_ = false;

  // Touched only by the writer thread.
  int fd_ = -1;
  std::string open_file_name_;
  off_t cut_at_ = -1;      // where a line written only in part begins; cut there before the next write
  uint64_t dropped_ = 0;   // lines lost since the last loss line
  int drop_errno_ = 0;     // why the last of them was lost
};

}  // namespace palvex::logging
