/*
 * Turns filter text into an optional level for all targets plus a list of per-target levels, then
 * answers whether an event passes. Parsing is all or nothing: one bad directive rejects the whole
 * text, and from_environment then falls back to the default. The order parse gives the list is
 * what lets enabled stop at its first match.
 */
#include "logging/log_filter.h"

#include <algorithm>
#include <cstdlib>

#include "util/text.h"
#include "util/utf8.h"

namespace palvex::logging {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = util::ascii_lowercase(text);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Matches whole path segments: "a::b" reaches "a::b" and "a::b::c" but not "a::bc", whose rest is
// "c".
bool reaches(std::string_view directive_target, std::string_view target) {
  if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target)
    return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.substr(0, 2) == "::";
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view directive = util::trim_blanks(text.substr(0, comma));
    // Empty pieces are skipped, so "info,,a=debug," parses; text made only of commas and blanks
    // leaves any false and gives none.
    if (!directive.empty()) {
      any = true;
      size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        auto level = parse_level(directive);
        if (!level) return std::nullopt;
        // A later bare level replaces an earlier one: "warn,debug" ends as Debug.
        filter.everywhere_ = level;
      } else {
        std::string_view target = util::trim_blanks(directive.substr(0, equals));
        auto level = parse_level(util::trim_blanks(directive.substr(equals + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first; of one target given twice the later directive
  // comes first and so wins.
  std::reverse(filter.targets_.begin(), filter.targets_.end());
  // The sort must be stable to keep the reversed order among equal lengths: "a=info,a=debug" is
  // searched as debug, then info.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

LogFilter LogFilter::default_filter() {
  LogFilter filter;
  filter.everywhere_ = Level::Info;
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (!value || !util::is_valid_utf8(value)) return default_filter();
  return parse(value).value_or(default_filter());
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // The first match decides even when it refuses: with "debug,a=warn", an Info event of "a" is
  // dropped, since Info (3) exceeds Warn (2).
  for (const auto& [directive_target, directive_level] : targets_)
    if (reaches(directive_target, target)) return level <= directive_level;
  return everywhere_ && level <= *everywhere_;
}

}  // namespace palvex::logging
