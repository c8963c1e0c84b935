// Strict decimal numbers in ASCII text: digits only (and an optional sign
// where a sign may stand), nothing around them, within range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace palvex::util {

// One or more ASCII digits and nothing else, within 64 unsigned bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// An optional '+' or '-', then one or more ASCII digits and nothing else,
// within 64 signed bits.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace palvex::util
