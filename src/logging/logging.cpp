// Interim log implementation: filter "info", capture sink, no file yet.
#include "logging/logging.h"

#include <mutex>

namespace palvex::logging {

namespace {
std::mutex g_sink_mutex;
LineSink g_sink;
}  // namespace

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(target);
  line += ": ";
  line += message;
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) g_sink(level, target, line);
}

void set_capture_sink(LineSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

}  // namespace palvex::logging

#include "logging/log_guard.h"
namespace palvex::logging {
LogGuard::~LogGuard() = default;
}  // namespace palvex::logging
