/*
 * Checks that redact_secrets hides credentials and leaves the text around them unchanged. Two
 * rules are exercised: one for the word after a Bearer or Basic scheme, one for the string value
 * of a JSON field with a sensitive name. The tests compare only the returned text, first on small
 * single cases and then on one long text that mixes both rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/redact.h"

namespace palvex::util {
namespace {

// Field names match in either letter case, whole or after an underscore: new_password is hidden,
// but passwords and "my password" are not. Scheme words are stricter, as BEARER is left alone. A
// value that is not a closed string, such as 12, stays as it is.
TEST(RedactSecrets, Table) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Authorization: Bearer abc.def ", "Authorization: Bearer [redacted] "},
      {"bearer abc bearer def", "bearer [redacted] bearer [redacted]"},
      {"Basic dXNlcjpwYXNz\tnext", "Basic [redacted]\tnext"},
      {"basic 'quoted'", "basic 'quoted'"},
      {"x=\"Bearer tok\"", "x=\"Bearer [redacted]\""},
      {"Bearer ", "Bearer "},
      {"BEARER abc", "BEARER abc"},
      {"Bearer abc\xe2\x80\x83tail", "Bearer [redacted]\xe2\x80\x83tail"},  // EM SPACE ends the run
      {R"({"Password":"x"})", R"({"Password":"[redacted]"})"},
      {R"({"password": "a", "user": "b", "password": "c"})",
       R"({"password": "[redacted]", "user": "b", "password": "[redacted]"})"},
      {R"({"new_password":"n1","current_password":"c1"})",
       R"({"new_password":"[redacted]","current_password":"[redacted]"})"},
      {R"({"api_token":"t","session_token":"s","TOKEN" : "u"})",
       R"({"api_token":"[redacted]","session_token":"[redacted]","TOKEN" : "[redacted]"})"},
      {R"({"api_key":"k","partner_api_key":"p"})", R"({"api_key":"[redacted]","partner_api_key":"[redacted]"})"},
      {R"({"Authorization":"Bearer abc"})", R"({"Authorization":"[redacted]"})"},
      {R"({"proxy-authorization":"x"})", R"({"proxy-authorization":"[redacted]"})"},
      {R"({"password":""})", R"({"password":"[redacted]"})"},
      {R"({"password":12})", R"({"password":12})"},
      {R"({"password":"unterminated)", R"({"password":"unterminated)"},
      {R"({"password"})", R"({"password"})"},
      {R"({"passwords":"x","token_type":"bearer","tokens":"y"})",
       R"({"passwords":"x","token_type":"bearer","tokens":"y"})"},
      {R"({"my password":"x"})", R"({"my password":"x"})"},
      {R"(password: "x")", R"(password: "x")"},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.expected) << c.text;
}

TEST(RedactSecrets, EveryOccurrenceInALongText) {
  std::string text;
  // Round 0 appends {"token":"secret0"} Bearer s0, so each round gives both rules one match.
  for (int i = 0; i < 50; ++i) text += R"({"token":"secret)" + std::to_string(i) + R"("} Bearer s)" + std::to_string(i) + " ";
  const std::string out = redact_secrets(text);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The trailing s matters: redacted text still holds "Bearer [", which a search for the scheme
  // word alone would find.
  EXPECT_EQ(out.find("Bearer s"), std::string::npos);
}

}  // namespace
}  // namespace palvex::util
