// Standard Base64 with padding (RFC 4648, section 4): the form of the data
// key file, the keyring entry and sealed secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palvex::util {

std::string base64_encode(std::span<const uint8_t> bytes);

// Strict: the length must be a multiple of four, padding only at the end,
// no white space, and unused trailing bits zero. Anything else gives none.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace palvex::util
