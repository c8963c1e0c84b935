// UTF-8 validity of outside and decrypted texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace palvex::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Characters are counted as SQLite counts them in text (substr, length): a
// lead byte with the continuation bytes after it is one character, and so
// is any other byte. For valid UTF-8 that is one per code point.
std::size_t character_count(std::string_view text);
// The first `count` characters of the text (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace palvex::util
