#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/cloud_url.h"
#include "util/json_field.h"
#include "util/text.h"
#include "util/xml_text.h"

namespace palvex::util {
namespace {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (auto word = next_whitespace_word(text, pos)) words.emplace_back(*word);
  return words;
}

TEST(WhitespaceWords, SplitOnUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(words_of("  one\ttwo\n\nthree "), (Words{"one", "two", "three"}));
  EXPECT_EQ(words_of("a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d"), (Words{"a", "b", "c", "d"}));
  EXPECT_EQ(words_of("caf\xc3\xa9 \xff\xfe"), (Words{"caf\xc3\xa9", "\xff\xfe"}));
  EXPECT_EQ(words_of(" \t "), Words{});
  EXPECT_EQ(words_of(""), Words{});
}

TEST(TrimUnicode, BothEnds) {
  EXPECT_EQ(trim_unicode("\xe2\x80\x83 x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("x"), "x");
}

TEST(XmlElementText, Table) {
  const struct {
    const char* xml;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"<DeviceInfo><serialNumber> DS-K1T 123 </serialNumber></DeviceInfo>", "serialNumber", "DS-K1T 123"},
      {"<?xml version=\"1.0\"?><hik:DeviceInfo xmlns:hik=\"x\"><hik:model>K1T</hik:model></hik:DeviceInfo>", "model",
       "K1T"},
      {"<a:model>K1T</model>", "model", "K1T"},
      {"<model/><model>late</model>", "model", std::nullopt},
      {"<model attr=\"1\">x</model>", "model", "x"},
      {"<Model>x</Model>", "model", std::nullopt},
      {"<modelName>x</modelName><model>y</model>", "model", "y"},
      {"<!-- <model>c</model> --><model>d</model>", "model", "c"},
      {"<model>  </model>", "model", std::nullopt},
      {"<model>a &amp; <b>b</b></model>", "model", "a &amp; <b>b</b>"},
      {"<model>unclosed", "model", std::nullopt},
      {"<model", "model", std::nullopt},
      {"no markup", "model", std::nullopt},
      {"<", "model", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_element_text(c.xml, c.name), c.expected) << c.xml;
}

TEST(FirstTextField, SkipsEmptyAndNonStrings) {
  const auto object = nlohmann::json::parse(R"({"a":"","b":5,"c":null,"d":"  ","e":"later"})");
  EXPECT_EQ(first_text_field(object, {"a", "b", "c", "d", "e"}), "  ");
  EXPECT_EQ(first_text_field(object, {"a", "b", "e"}), "later");
  EXPECT_EQ(first_text_field(object, {"missing", "a"}), "");
  EXPECT_EQ(first_text_field(nlohmann::json::array({"x"}), {"0"}), "");
  EXPECT_EQ(first_text_field(nlohmann::json("text"), {"a"}), "");
}

TEST(NormalizeCloudUrl, Table) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"  https://cloud.gym.test/api/v1/health/  ", "https://cloud.gym.test"},
      {"https://cloud.gym.test/health", "https://cloud.gym.test"},
      {"https://cloud.gym.test/health/api/v1/health", "https://cloud.gym.test"},
      {"https://cloud.gym.test/api/v1/health/api/v1/health", "https://cloud.gym.test"},
      {"https://cloud.gym.test///", "https://cloud.gym.test"},
      {"https://cloud.gym.test/api/v1", "https://cloud.gym.test/api/v1"},
      {"https://cloud.gym.test/healthy", "https://cloud.gym.test/healthy"},
      {"/health", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_cloud_url(c.url), c.expected) << c.url;
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lowercase("HTTP://Ä.Test"), "http://Ä.test");
  EXPECT_TRUE(ascii_iequals("PassWord", "password"));
  EXPECT_FALSE(ascii_iequals("password", "passwords"));
}

}  // namespace
}  // namespace palvex::util
