#include "util/json_text.h"

#include <charconv>
#include <cstdio>

#include "util/lossy_utf8.h"
#include "util/utf8.h"

namespace palvex::util {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative, count as below 0x20
// and break UTF-8 characters apart.
bool needs_escape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (size_t at = 0; at < text.size();) {
    // Runs that need no escape, most of any text, go in at once.
    size_t run = at;
    while (run < text.size() && !needs_escape(text[run])) ++run;
    out.append(text.data() + at, run - at);
    if (run == text.size()) break;
    const char c = text[run];
    at = run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {  // the other control characters
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += code;
      }
    }
  }
  out += '"';
}

// Plain ASCII with nothing to escape, most names and words, goes in as it
// stands after one look at each byte.
bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || needs_escape(c)) return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (is_plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
  } else if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, decode_utf8_lossy(text));
  }
}

void append_json_nullable_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, std::string_view(*text));
  } else {
    out += "null";
  }
}

void append_json_integer(std::string& out, int64_t value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

void append_json_nullable_integer(std::string& out, const std::optional<int64_t>& value) {
  if (value) {
    append_json_integer(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace palvex::util
