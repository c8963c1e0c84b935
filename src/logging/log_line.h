// The layout of one log line:
//   <local RFC 3339 time> <level in 5> <target>: <message>[ name=value]...\n
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace palvex::logging {

// The level name in capitals, right-aligned in five characters (" INFO").
std::string_view level_column(Level level);

// "target: message name=value ..." in the order the fields are given, with
// control characters in the message and the values escaped (a line feed
// becomes \n); this is also the text the capture sink receives.
std::string line_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// The whole line for the file, line feed included.
std::string full_line(std::chrono::system_clock::time_point when, Level level, std::string_view body);

}  // namespace palvex::logging
