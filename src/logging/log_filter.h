// The level filter read from PALVEX_LOG: comma-separated directives, each a
// level name (every target) or "target=level" (that module path and its
// children). The most specific matching target wins; a target that no
// directive reaches is silent unless a bare level is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace palvex::logging {

inline constexpr const char* kFilterVariable = "PALVEX_LOG";

class LogFilter {
 public:
  // None when the text is empty or any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // INFO, WARN and ERROR of every target.
  static LogFilter default_filter();
  // PALVEX_LOG when it is set, valid UTF-8 and parses; otherwise the default.
  static LogFilter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> everywhere_;
  // Longest target first, so the first match is the most specific one.
  std::vector<std::pair<std::string, Level>> targets_;
};

}  // namespace palvex::logging
