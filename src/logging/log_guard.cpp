/*
 * Ties the writer's shutdown to the guard's lifetime; a moved-from guard holds null and shuts
 * nothing down.
 */
#include "logging/log_guard.h"

#include "logging/log_writer.h"

namespace palvex::logging {

LogGuard::~LogGuard() {
  if (writer_) writer_->shutdown();
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

}  // namespace palvex::logging
