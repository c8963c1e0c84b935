// Log capture that keeps each line's level, for tests that check how loud
// a line is.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace palvex::testing {

// Collects log lines with their level while it lives.
class LeveledLog {
 public:
  LeveledLog() {
    logging::set_capture_sink([this](logging::Level level, std::string_view, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, std::string(line));
    });
  }
  ~LeveledLog() { logging::set_capture_sink({}); }

  // True when a line of `level` contains every one of `parts`.
  bool has(logging::Level level, std::initializer_list<std::string_view> parts) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [line_level, line] : lines_) {
      bool all = line_level == level;
      for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<logging::Level, std::string>> lines_;
};

}  // namespace palvex::testing
