// Parsing of JSON text that comes from outside: never throws, and refuses
// nesting deeper than the desk ever needs, so that a hostile document cannot
// exhaust the stack of the code that later walks or writes the value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palvex::util {

// Deeper than any terminal or service document (they nest a few levels).
inline constexpr int kMaxJsonDepth = 64;

// The parsed value, or none when the text is not JSON (a NUL byte anywhere
// included) or nests deeper than `max_depth` arrays and objects. `observer`,
// when given, sees every parse event first (to note repeated keys and the
// like); returning false from it drops that part of the value, as with the
// plain parser's callback.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, int max_depth = kMaxJsonDepth,
                                                 const nlohmann::json::parser_callback_t& observer = nullptr);

}  // namespace palvex::util
