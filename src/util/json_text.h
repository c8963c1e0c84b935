// Writing JSON text directly, for replies too large to build as a value
// tree first (a list of 100,000 visits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvex::util {

// Appends `text` as a JSON string: quotes, backslashes and control
// characters escaped, and every invalid UTF-8 sequence replaced by U+FFFD
// (as the reply writer does for values).
void append_json_string(std::string& out, std::string_view text);
// The string, or null.
void append_json_nullable_string(std::string& out, const std::optional<std::string>& text);
void append_json_integer(std::string& out, int64_t value);
// The integer, or null.
void append_json_nullable_integer(std::string& out, const std::optional<int64_t>& value);

}  // namespace palvex::util
