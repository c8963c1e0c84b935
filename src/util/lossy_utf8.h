// Turning received bytes into UTF-8 text without failing on bad bytes.
#pragma once

#include <string>
#include <string_view>

namespace palvex::util {

// A copy of `bytes` in which every invalid sequence (each maximal invalid
// prefix) is replaced by U+FFFD; valid text is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace palvex::util
