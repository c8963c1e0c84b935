/*
 * Text helpers of two kinds: those that know Unicode white space, built on one UTF-8 decoder, and
 * plain byte or ASCII ones. The trimming and word functions return views into the caller's text,
 * so that text must outlive them.
 */
#include "util/text.h"

#include <cstdint>

namespace palvex::util {

namespace {

// Decodes the UTF-8 character at `pos`; an invalid sequence is one byte that
// decodes to no character (returned as U+FFFD, which is not white space).
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  // Set before any check, so each failure below moves the caller on by exactly one byte.
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t count = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    count = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4;
    code = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  if (pos + count > text.size()) return 0xFFFD;
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length: the smallest code that needs that many bytes. It refuses overlong
  // forms; C0 A0 would otherwise decode to 0x20 and pass for a space.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  length = count;
  return code;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Gives 0 both at the end of the text and at a visible character, so a loop that adds the result
// stops at either.
std::size_t unicode_space_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  std::size_t length = 0;
  return is_unicode_space(decode_utf8(text, pos, length)) ? length : 0;
}

std::string_view trim_unicode(std::string_view text) {
  // Most texts begin and end with a visible ASCII character: nothing to cut.
  auto visible_ascii = [](char c) { return c > ' ' && c < 0x7f; };
  if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) return text;
  std::size_t begin = 0;
  while (std::size_t n = unicode_space_length(text, begin)) begin += n;
  // White space can be several bytes long, so the scan runs forward over whole characters and
  // remembers where the last visible one ended. For " a b " begin is 1 and content_end moves from
  // 2 to 4, giving "a b".
  std::size_t end = begin;
  std::size_t content_end = begin;
  while (end < text.size()) {
    if (std::size_t n = unicode_space_length(text, end)) {
      end += n;
      continue;
    }
    std::size_t length = 0;
    decode_utf8(text, end, length);
    end += length;
    content_end = end;
  }
  return text.substr(begin, content_end - begin);
}

// Leaves pos just past the word, so repeated calls with the same pos walk through the text.
std::optional<std::string_view> next_whitespace_word(std::string_view text, std::size_t& pos) {
  while (std::size_t n = unicode_space_length(text, pos)) pos += n;
  if (pos >= text.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < text.size() && unicode_space_length(text, pos) == 0) {
    std::size_t length = 0;
    decode_utf8(text, pos, length);
    pos += length;
  }
  return text.substr(start, pos - start);
}

// Bytes outside A to Z pass unchanged, which keeps UTF-8 characters whole.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Cuts only these four ASCII characters, unlike trim_unicode; a no-break space stays.
std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, std::string_view suffix) {
  // Repeats until the suffix is gone, so "a//" loses both slashes. An empty suffix would match
  // forever, hence the first test.
  while (!suffix.empty() && text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
    text.remove_suffix(suffix.size());
  }
  return text;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // Works byte by byte: a space gives %20, and the two bytes C3 A9 give %C3%A9.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace palvex::util
