// Keeps the background log writer alive; dropping it flushes the queue into
// the file and ends the writer.
#pragma once

#include <memory>

namespace palvex::logging {

class LogWriter;

class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  // Shuts down the writer held before, so no writer is left running unowned.
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

 private:
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace palvex::logging
