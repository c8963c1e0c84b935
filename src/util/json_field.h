// Picking a text field out of a terminal's JSON object.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palvex::util {

// The value of the first key in `keys` whose value in `object` is a
// non-empty JSON string (blanks count as content); "" when none is, or when
// `object` is not an object. Never throws.
std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

}  // namespace palvex::util
