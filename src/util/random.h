// Random values from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace palvex::util {

// `count` bytes from the operating system's random source.
Result<std::vector<uint8_t>> random_bytes(std::size_t count);

// A random version-4 UUID, lower-case and hyphenated.
Result<std::string> new_uuid_v4();

}  // namespace palvex::util
