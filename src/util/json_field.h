// Picking a text field out of a terminal's JSON object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palvex::util {

// The value of the first key in `keys` whose value in `object` is a
// non-empty JSON string (blanks count as content); "" when none is, or when
// `object` is not an object. Never throws.
std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// The value when it is a JSON integer that fits 64 signed bits; none for any
// other value (a float, a text, a larger unsigned number). Never throws.
std::optional<int64_t> json_int64(const nlohmann::json& value);

// The member `key` of `object` as json_int64; none when it is absent or
// `object` is not an object. Never throws.
std::optional<int64_t> int64_member(const nlohmann::json& object, std::string_view key);

}  // namespace palvex::util
