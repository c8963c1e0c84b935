#include "hikvision/json_object_extent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvex::hikvision {
namespace {

TEST(JsonObjectExtent, FindsTheClosingBraceOfTheOuterObject) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"{}", 2},
      {"{} trailing", 2},
      {R"({"a":{"b":[{}]}}xyz)", 16},
      {R"({"a":"}"})", 9},
      {R"({"a":"\"}"})", 11},          // escaped quote stays inside the string
      {R"({"a":"\\"}x)", 10},          // escaped backslash ends the escape
      {"{\"name\":\"Jos\xC3\xA9 }\"}", 18},  // multi-byte text inside a string
      {R"({"a":[1,2})", 10},           // brackets are passed over
      {R"({"a":{"b":1})", std::nullopt},
      {R"({"a":"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_object_extent(text), expected) << text;
  }
}

}  // namespace
}  // namespace palvex::hikvision
