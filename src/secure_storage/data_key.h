// The desk's 32-byte data key, under which every stored secret is sealed.
#pragma once

#include <array>
#include <cstdint>

namespace palvex {

using DataKey = std::array<uint8_t, 32>;

}  // namespace palvex
