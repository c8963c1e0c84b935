/*
 * Reads single values out of parsed JSON, treating an absent key or an unsuitable type as no value
 * instead of an error.
 */
#include "util/json_field.h"

#include <limits>

namespace palvex::util {

std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    // A value of the wrong type does not end the search; later keys still get their turn.
    if (it == object.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<int64_t> json_int64(const nlohmann::json& value) {
  // Tested first because is_number_integer is also true for unsigned numbers, and
  // 9223372036854775808 would then come out negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> int64_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : json_int64(*it);
}

}  // namespace palvex::util
