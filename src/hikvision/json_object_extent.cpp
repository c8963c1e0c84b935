#include "hikvision/json_object_extent.h"

#include <cstdint>

namespace palvex::hikvision {

// Walking bytes is the same as walking UTF-8 characters here: every byte that
// matters is ASCII, and no byte of a multi-byte character is.
std::optional<std::size_t> json_object_extent(std::string_view text) {
  uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace palvex::hikvision
