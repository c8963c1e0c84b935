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
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();

 private:
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace palvex::logging
