/*
 * Pins down the text helpers with literal inputs and exact results: word splitting, trimming, XML
 * and JSON field lookup, URL and host rules, and integer parsing. The tests share no state, so
 * each can be read and run alone. Many cases sit on both sides of a limit, so a helper that
 * becomes more lenient fails as surely as one that becomes stricter. Where a helper can refuse its
 * input, the refusal is an empty optional, or an empty string for first_text_field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/cloud_url.h"
#include "util/decimal.h"
#include "util/json_field.h"
#include "util/loopback_host.h"
#include "util/text.h"
#include "util/xml_text.h"

namespace palvex::util {
namespace {

// Collects words until next_whitespace_word returns nothing. The position is carried from call to
// call and is changed nowhere in this loop, so the helper itself has to advance it for the loop to
// end.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (auto word = next_whitespace_word(text, pos)) words.emplace_back(*word);
  return words;
}

TEST(WhitespaceWords, SplitOnUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(words_of("  one\ttwo\n\nthree "), (Words{"one", "two", "three"}));
  // The separators are U+00A0, U+3000 and U+2028. The literals are split because a hex escape
  // takes in every hex digit that follows, so \xa0 directly before b would be read as one longer
  // escape.
  EXPECT_EQ(words_of("a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d"), (Words{"a", "b", "c", "d"}));
  // Bytes that are not valid UTF-8 count as word content and come through unchanged.
  EXPECT_EQ(words_of("caf\xc3\xa9 \xff\xfe"), (Words{"caf\xc3\xa9", "\xff\xfe"}));
  EXPECT_EQ(words_of(" \t "), Words{});
  EXPECT_EQ(words_of(""), Words{});
}

TEST(TrimUnicode, BothEnds) {
  EXPECT_EQ(trim_unicode("\xe2\x80\x83 x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("x"), "x");
}

// The first element with the local name decides: an empty <model/> gives no value even though a
// filled one follows. Prefixes are ignored, but letter case is not. The lookup is a text scan, so
// it also finds an element inside a comment and returns entities and inner tags undecoded. Outer
// blanks are trimmed, and text that is blank throughout counts as no value.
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
  // Only an empty string is skipped, not a blank one: a is empty, b a number and c null, so the
  // two spaces of d win over e.
  EXPECT_EQ(first_text_field(object, {"a", "b", "c", "d", "e"}), "  ");
  EXPECT_EQ(first_text_field(object, {"a", "b", "e"}), "later");
  EXPECT_EQ(first_text_field(object, {"missing", "a"}), "");
  // An array has no named fields, so "0" is not taken as an index.
  EXPECT_EQ(first_text_field(nlohmann::json::array({"x"}), {"0"}), "");
  EXPECT_EQ(first_text_field(nlohmann::json("text"), {"a"}), "");
}

// Suffix order matters. For /health/api/v1/health the long suffix must go first, leaving /health
// to be removed next; cutting the short one first would leave /health/api/v1, and a bare /api/v1
// ending is kept.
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

// The one loopback rule of the services: the two versions it replaced
// disagreed on bare IPv6 and on dotted texts that are no address.
TEST(LoopbackHost, Table) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},    {"LocalHost", true},      {"127.0.0.1", true},   {"127.10.20.30", true},
      {"[::1]", true},        {"::1", true},            {"[0:0::1]", true},    {"127.999.0.1", false},
      {"127...", false},      {"127.0.0.1.test", false}, {"128.0.0.1", false}, {"[127.0.0.1]", false},
      {"[::2]", false},       {"localhost.test", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// The largest value of each type is paired with the next one up, which must be refused rather than
// wrap round. A leading plus is accepted by the signed parser only, and leading zeros do not
// switch to octal.
TEST(Decimal, StrictDigitsInRange) {
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1x", "18446744073709551616"})
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_signed_decimal("+17"), 17);
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_decimal("007"), 7);
  for (const char* bad : {"", "+", "-", "+-1", " 1", "9223372036854775808", "1e3"})
    EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
}

TEST(TrimAndStrip, AsciiBlanksAndRepeatedSuffixes) {
  EXPECT_EQ(trim_blanks(" \t\r\n 42 \r\n"), "42");
  EXPECT_EQ(trim_blanks("\f42\v"), "\f42\v");
  EXPECT_EQ(strip_trailing("a/health/health", "/health"), "a");
  EXPECT_EQ(strip_trailing("a///", "/"), "a");
  // An empty suffix matches at every end, so stripping until nothing matches would never finish
  // without a special case.
  EXPECT_EQ(strip_trailing("abc", ""), "abc");
}

TEST(JsonInt64, OnlyIntegersThatFit) {
  using nlohmann::json;
  EXPECT_EQ(json_int64(json(-5)), -5);
  // An unsigned JSON number is accepted up to INT64_MAX; one more has no int64_t value and gives
  // nothing. A float is refused even when whole, as 1.0 below shows.
  EXPECT_EQ(json_int64(json(uint64_t{9223372036854775807u})), INT64_MAX);
  EXPECT_EQ(json_int64(json(uint64_t{9223372036854775808u})), std::nullopt);
  EXPECT_EQ(json_int64(json(1.0)), std::nullopt);
  EXPECT_EQ(json_int64(json("1")), std::nullopt);
  EXPECT_EQ(int64_member(json{{"a", 3}}, "a"), 3);
  EXPECT_EQ(int64_member(json{{"a", 3}}, "b"), std::nullopt);
  EXPECT_EQ(int64_member(json::array({3}), "a"), std::nullopt);
}

}  // namespace
}  // namespace palvex::util
