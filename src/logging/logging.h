// The process-wide structured log: leveled events with a target (module
// path), a message and named fields, written one line each to a daily file
// by a background writer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace palvex::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets: the module paths that appear in log lines.
inline constexpr std::string_view kTargetLib = "palvex_system_lib";
inline constexpr std::string_view kTargetDb = "palvex_system_lib::db";
inline constexpr std::string_view kTargetAuth = "palvex_system_lib::auth";
inline constexpr std::string_view kTargetLogging = "palvex_system_lib::logging";
inline constexpr std::string_view kTargetSecureStorage = "palvex_system_lib::secure_storage";
inline constexpr std::string_view kTargetSync = "palvex_system_lib::sync";
inline constexpr std::string_view kTargetHikvisionClient = "palvex_system_lib::hikvision::client";
inline constexpr std::string_view kTargetHikvisionListen = "palvex_system_lib::hikvision::listen";
inline constexpr std::string_view kTargetHikvision = "palvex_system_lib::hikvision";
inline constexpr std::string_view kTargetLocalNetwork = "palvex_system_lib::local_network::macos";
inline constexpr std::string_view kTargetCommands = "palvex_system_lib::commands";

// One named field of an event; numbers and flags are written in their plain
// text form.
struct Field {
  Field(std::string_view name, std::string_view value) : name(name), value(value) {}
  Field(std::string_view name, const std::string& value) : name(name), value(value) {}
  Field(std::string_view name, const char* value) : name(name), value(value ? value : "") {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string_view name, T value) : name(name), value(std::to_string(value)) {}
  Field(std::string_view name, bool value) : name(name), value(value ? "true" : "false") {}

  std::string_view name;
  std::string value;
};

// True when the filter lets events of this level and target through.
bool enabled(Level level, std::string_view target);

// Formats and queues one event; never blocks the caller.
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Debug, target, message, fields);
}

// For tests: every event that passes the filter is also handed to this sink
// as its line from the target on ("target: message name=value"), without
// the time, the level column and the line feed. An empty function removes
// the sink.
using LineSink = std::function<void(Level level, std::string_view target, std::string_view line)>;
void set_capture_sink(LineSink sink);

}  // namespace palvex::logging
