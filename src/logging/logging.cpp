/*
 * Routes each event through the filter, then to the file writer and the capture sink, whichever
 * are present. Before a facility is installed the default filter applies and only the sink can
 * receive lines.
 */
#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "logging/facility.h"
#include "logging/log_line.h"

namespace palvex::logging {

namespace {

std::atomic<const Facility*> g_facility{nullptr};

std::mutex g_sink_mutex;
std::atomic<bool> g_has_sink{false};
LineSink g_sink;

const LogFilter& current_filter() {
  static const LogFilter fallback = LogFilter::default_filter();
  const Facility* facility = g_facility.load(std::memory_order_acquire);
  return facility ? facility->filter : fallback;
}

}  // namespace

bool install_facility(const Facility* facility) {
  const Facility* expected = nullptr;
  // Succeeds only while the pointer is null, so of two racing callers one gets false.
  return g_facility.compare_exchange_strong(expected, facility, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) { return current_filter().enabled(level, target); }

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Taken before formatting and queueing, so the line carries the time of the call.
  const auto when = std::chrono::system_clock::now();
  if (!enabled(level, target)) return;
  const std::string body = line_body(target, message, fields);
  if (const Facility* facility = g_facility.load(std::memory_order_acquire))
    facility->writer->push(full_line(when, level, body));
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // Checked again because the sink may have been removed since the flag was read. It runs with
    // the mutex held, so a sink must not log or call set_capture_sink.
    if (g_sink) g_sink(level, target, body);
  }
}

void set_capture_sink(LineSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

}  // namespace palvex::logging
