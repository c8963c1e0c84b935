#include "util/bounded_json.h"

#include <exception>

namespace palvex::util {

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, int max_depth,
                                                 const nlohmann::json::parser_callback_t& observer) {
  // The parser takes a NUL for the end of its input; JSON text never holds
  // one, so bytes after it must not pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  bool too_deep = false;
  // Returning false drops the too-deep part at once, so it is never built.
  auto guard = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return observer ? observer(depth, event, parsed) : true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    // Only an observer or memory running out can throw here.
    return std::nullopt;
  }
}

}  // namespace palvex::util
