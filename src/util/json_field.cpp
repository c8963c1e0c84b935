#include "util/json_field.h"

namespace palvex::util {

std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace palvex::util
