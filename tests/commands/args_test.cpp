/*
 * Tests how a command's arguments are read from JSON and how bad ones are refused. CallPayload
 * parses the text and remembers why it is not a usable object; ArgReader takes typed values from
 * it by key, and its object() gives a reader for the fields of a nested object. Parsing itself
 * never reports an error to the caller: the refusal appears when a value is asked for, worded with
 * the command and the argument. Top-level keys and nested fields follow different rules for
 * duplicates.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvex::commands {
namespace {

// kind picks the ArgReader method to call, and every row uses the key member_id. must_name holds
// fragments rather than the full message.
struct ScalarCase {
  std::string args;
  std::string kind;  // "text", "integer" or "flag"
  std::vector<std::string> must_name;  // parts of the rejection text
};

class ScalarRejection : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarRejection, NamesCommandAndKey) {
  const ScalarCase& c = GetParam();
  CallPayload payload = CallPayload::from_json_text(c.args);
  // The command name serves the error text alone; the payload does not contain it.
  ArgReader reader("get_member", payload);
  std::string text;
  // Each branch keeps its own result because the three methods return different types, and each
  // asserts the failure before it reads the error.
  if (c.kind == "text") {
    auto r = reader.text("member_id");
    ASSERT_FALSE(r.ok());
    text = r.error().message;
  } else if (c.kind == "integer") {
    auto r = reader.integer("member_id");
    ASSERT_FALSE(r.ok());
    text = r.error().message;
  } else {
    auto r = reader.flag("member_id");
    ASSERT_FALSE(r.ok());
    text = r.error().message;
  }
  EXPECT_NE(text.find("`get_member`"), std::string::npos) << text;
  EXPECT_NE(text.find("`member_id`"), std::string::npos) << text;
  for (const std::string& part : c.must_name) EXPECT_NE(text.find(part), std::string::npos) << text;
}

// The two long numbers lie one step outside the signed 64-bit range at either end. 12.0 is refused
// although it is whole, since a number written with a fraction does not count as an integer. A
// payload that is an array or not JSON is refused in the same way whatever type was asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarRejection,
    ::testing::Values(ScalarCase{R"({})", "integer", {"missing required key member_id"}},
                      ScalarCase{R"({"member_id": null})", "text", {"null", "expected a string"}},
                      ScalarCase{R"({"member_id": 12.5})", "integer", {"floating point `12.5`", "expected i64"}},
                      ScalarCase{R"({"member_id": "12"})", "integer", {"string", "expected i64"}},
                      ScalarCase{R"({"member_id": 9223372036854775808})", "integer", {"9223372036854775808"}},
                      ScalarCase{R"({"member_id": -9223372036854775809})", "integer", {"expected i64"}},
                      ScalarCase{R"({"member_id": 12.0})", "integer", {"expected i64"}},
                      ScalarCase{R"({"member_id": 1})", "flag", {"expected a boolean"}},
                      ScalarCase{R"({"member_id": true})", "text", {"expected a string"}},
                      ScalarCase{R"([1, 2])", "integer", {"expected a JSON object of arguments"}},
                      ScalarCase{R"(not json)", "text", {"expected a JSON object of arguments"}}));

// Both ends of the 64-bit range are included. An empty text and a false flag are real values, not
// missing ones, and the key "extra", which nothing asks for, does no harm.
TEST(ArgReader, TakesValuesAtTheEdgesOfTheirTypes) {
  CallPayload payload = CallPayload::from_json_text(
      R"({"max": 9223372036854775807, "min": -9223372036854775808, "text": "", "flag": false, "extra": [1]})");
  ArgReader reader("cmd", payload);
  EXPECT_EQ(*reader.integer("max"), INT64_MAX);
  EXPECT_EQ(*reader.integer("min"), INT64_MIN);
  EXPECT_EQ(*reader.text("text"), "");
  EXPECT_FALSE(*reader.flag("flag"));
}

// The key is named although there is no object to look it up in, so the message still points to
// the argument the command wanted.
TEST(ArgReader, RawBytesAreRejectedNamingCommandAndKey) {
  const CallPayload payload = CallPayload::raw_bytes();
  auto r = ArgReader("login", payload).text("username");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invalid args `username` for command `login`: expected a JSON object of arguments, found raw bytes");
}

// The key appears twice: once as the rejected argument and once in the reason.
TEST(ArgReader, MissingKeyText) {
  CallPayload payload = CallPayload::from_json_text("{}");
  auto r = ArgReader("logout", payload).text("session_token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invalid args `session_token` for command `logout`: command logout missing required key session_token");
}

// The fields of an argument object, each rejected naming the argument, the
// object's type and the field.
struct FieldCase {
  // Raw JSON for the whole value of settings, so a row can hold things a parsed object could not,
  // such as a repeated field.
  std::string settings;
  std::string must_name;
};

class FieldRejection : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldRejection, NamesArgumentTypeAndField) {
  // The row's text is pasted in as it stands. Building a JSON object first would already merge the
  // duplicate fields that some rows are about.
  CallPayload payload = CallPayload::from_json_text(R"({"settings": )" + GetParam().settings + "}");
  ArgReader reader("save_settings", payload);
  auto fields = reader.object("settings", "SettingsInput");
  std::string text;
  // A row may be refused when the object is opened or when one of its fields is read, and the test
  // accepts either. The fragment it must name is the same.
  if (!fields.ok()) {
    text = fields.error().message;
  } else {
    auto a = fields->text("a");
    auto b = fields->integer("b");
    auto c = fields->optional_text("c");
    // Takes the first failure in the order a, b, c. In the row where a is 5 and b is a string both
    // are wrong, and the message for a is the one checked.
    if (!a.ok()) text = a.error().message;
    else if (!b.ok()) text = b.error().message;
    else if (!c.ok()) text = c.error().message;
  }
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("invalid args `settings` for command `save_settings`"), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().must_name), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldRejection,
    ::testing::Values(FieldCase{R"("x")", "expected struct SettingsInput"},
                      FieldCase{R"(null)", "expected struct SettingsInput"},
                      FieldCase{R"({"b": 1})", "SettingsInput: missing field `a`"},
                      FieldCase{R"({"a": "x", "a": "y", "b": 1})", "duplicate field `a`"},
                      FieldCase{R"({"a": "x", "b": 1, "b": 2})", "duplicate field `b`"},
                      FieldCase{R"({"a": "x", "b": "1"})", "for field `b`"},
                      FieldCase{R"({"a": 5, "b": "1"})", "for field `a`"},
                      FieldCase{R"({"a": "x", "b": 1, "c": 3})", "expected a string for field `c`"}));

// For an optional field, absent and null both mean no value, while text is returned with its
// blanks untouched. Fields nobody asks for are ignored, even one whose own object repeats a key.
TEST(FieldReader, OptionalAndDefaultedFields) {
  CallPayload payload = CallPayload::from_json_text(
      R"({"s": {"null_text": null, "text": " t ", "n": null, "given": 7, "unknown": {"x": 1, "x": 2}}})");
  auto fields = ArgReader("save_settings", payload).object("s", "SettingsInput");
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(*fields->optional_text("absent"), std::nullopt);
  EXPECT_EQ(*fields->optional_text("null_text"), std::nullopt);
  EXPECT_EQ(*fields->optional_text("text"), std::optional<std::string>(" t "));
  EXPECT_EQ(*fields->optional_integer("n"), std::nullopt);
  // The fallback of 90 applies just when the field is absent; a given 7 is kept.
  EXPECT_EQ(*fields->integer_or("absent", 90), 90);
  EXPECT_EQ(*fields->integer_or("given", 90), 7);
  // A defaulted field given as null is the wrong type, not the default.
  EXPECT_FALSE(fields->integer_or("n", 90).ok());
}

// At the top level the later value silently wins, whereas a repeated field inside an argument
// object is refused.
TEST(CallPayload, DuplicateTopLevelKeysKeepTheLastValue) {
  CallPayload payload = CallPayload::from_json_text(R"({"username": "a", "username": "b"})");
  EXPECT_EQ(*ArgReader("login", payload).text("username"), "b");
}

// The page's argument JSON is outside input like any terminal reply: a deep
// nesting is refused before a command walks or copies it, and said so, while
// arguments nested as far as the cap still read.
TEST(CallPayload, ArgumentsNestedBeyondTheCapAreRefused) {
  // The arrays sit inside two objects, so the total depth is levels plus 2.
  const auto nested = [](int levels) {
    return R"({"input": {"name": "x", "deep": )" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  CallPayload deep = CallPayload::from_json_text(nested(100000));
  EXPECT_FALSE(deep.is_object());
  // The payload already counts as no object, and asking for an argument brings out the reason,
  // here the nesting cap.
  auto refused = ArgReader("save_settings", deep).object("input", "SettingsInput");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("nesting deeper than 64 levels"), std::string::npos)
      << refused.error().message;

  // 60 arrays and the two objects around them make 62 levels, just under the cap of 64.
  CallPayload shallow = CallPayload::from_json_text(nested(60));
  ASSERT_TRUE(shallow.is_object());
  auto input = ArgReader("save_settings", shallow).object("input", "SettingsInput");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(*input->text("name"), "x");

  // Text that breaks off early gets a reason of its own, so it cannot be mistaken for nesting that
  // is too deep.
  EXPECT_NE(CallPayload::from_json_text("{\"a\": ").not_object_reason().find("text that is not JSON"),
            std::string::npos);
}

// The name is neither trimmed nor lowercased. Its trailing blank is kept, which is why two spaces
// stand before "not found".
TEST(CommandNotFound, NamesTheCallAsSent) { EXPECT_EQ(command_not_found_text("LOGIN "), "command LOGIN  not found"); }

}  // namespace
}  // namespace palvex::commands
