// Unicode-aware white space handling of UTF-8 text. Invalid UTF-8 bytes are
// treated as ordinary (non-space) characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palvex::util {

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t code_point);

// Length in bytes of the white-space character starting at `pos`, 0 when the
// character there is not white space (or pos is at the end).
std::size_t unicode_space_length(std::string_view text, std::size_t pos);

// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

// The next maximal run of non-white-space characters at or after `pos`,
// advancing `pos` past it; none when only white space is left. Used to
// collapse white space: join the words with one blank.
std::optional<std::string_view> next_whitespace_word(std::string_view text, std::size_t& pos);

// `text` without ASCII blanks (space, tab, CR, LF) at either end: the
// blanks of header lines and protocol fields.
std::string_view trim_blanks(std::string_view text);

// `text` with `suffix` removed from its end as many times as it stands there.
std::string_view strip_trailing(std::string_view text, std::string_view suffix);

// Query-value encoding: unreserved ASCII kept, every other byte as %XX.
std::string percent_encode(std::string_view text);

// ASCII-only case folding, as used for keys and URLs.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace palvex::util
