#include "logging/log_line.h"

#include "util/time.h"

namespace palvex::logging {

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
  body += message;
  for (const Field& field : fields) {
    body += ' ';
    body += field.name;
    body += '=';
    body += field.value;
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
