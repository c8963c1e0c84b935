#include "logging/log_line.h"

#include "util/time.h"

namespace palvex::logging {

namespace {

// Appends outside text with every control character escaped, so that no
// value can end the line, start a forged one or send terminal control
// codes: line feed, carriage return and tab by their usual escapes, other
// C0 codes and DEL as \xHH, and C1 codes (U+0080 to U+009F) as \uHHHH.
// Everything else, backslashes included, is written unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string_view level_column(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string line_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string body;
  body.reserve(target.size() + message.size() + 2 + fields.size() * 16);
  body += target;
  body += ": ";
  append_escaped(body, message);
  for (const Field& field : fields) {
    body += ' ';
    body += field.name;
    body += '=';
    append_escaped(body, field.value);
  }
  return body;
}

std::string full_line(std::chrono::system_clock::time_point when, Level level, std::string_view body) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  const auto whole = floor<seconds>(since_epoch);
  std::string line = util::rfc3339_text(
      util::to_local(whole.count(), static_cast<uint32_t>((since_epoch - whole).count())));
  line += ' ';
  line += level_column(level);
  line += ' ';
  line += body;
  line += '\n';
  return line;
}

}  // namespace palvex::logging
