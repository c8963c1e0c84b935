// UTF-8 validity of outside and decrypted texts.
#pragma once

#include <string_view>

namespace palvex::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace palvex::util
