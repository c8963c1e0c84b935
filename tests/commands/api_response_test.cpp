/*
 * Pins down the exact JSON text of a command's reply. Success and failure share one shape with the
 * keys ok, data, message and detail in that order, and the unused ones are null rather than left
 * out. Most checks compare whole strings, so a change in key order or spacing shows up here.
 */
#include "commands/api_response.h"

#include <gtest/gtest.h>

namespace palvex::commands {
namespace {

TEST(ApiResponse, KeysInOrderAndNullDetailWhenEmpty) {
  struct Case {
    ApiResponse response;
    std::string text;
  };
  // An error without a detail gives null and not an empty string, so a reader has one way to test
  // for it.
  const Case cases[] = {
      {ApiResponse::success(ordered_json(true)), R"({"ok":true,"data":true,"message":null,"detail":null})"},
      {ApiResponse::success(ordered_json("Door opened.")),
       R"({"ok":true,"data":"Door opened.","message":null,"detail":null})"},
      {ApiResponse::failure(new_app_error("Sign in to continue.")),
       R"({"ok":false,"data":null,"message":"Sign in to continue.","detail":null})"},
      {ApiResponse::failure(new_app_error("Could not reach the service.", "connection refused")),
       R"({"ok":false,"data":null,"message":"Could not reach the service.","detail":"connection refused"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.response.to_text(), c.text);
}

// A writer that sorts its keys would put alpha first.
TEST(ApiResponse, ObjectDataKeepsItsDeclaredOrder) {
  ordered_json data;
  data["zeta"] = 1;
  data["alpha"] = 2;
  EXPECT_EQ(ApiResponse::success(data).to_text(), R"({"ok":true,"data":{"zeta":1,"alpha":2},"message":null,"detail":null})");
}

// The writer doubles its input, so 21 must arrive as 42. A failed result has no value to hand to
// the writer, and its message and detail go through instead.
TEST(ApiResponse, FromResultUsesTheWriterOnlyOnSuccess) {
  auto write = [](int v) { return ordered_json(v * 2); };
  EXPECT_EQ(response_from(Result<int>(21), write).to_text(), R"({"ok":true,"data":42,"message":null,"detail":null})");
  EXPECT_EQ(response_from(Result<int>(new_app_error("no", "why")), write).to_text(),
            R"({"ok":false,"data":null,"message":"no","detail":"why"})");
}

// The byte 0xFF never occurs in valid UTF-8, and a strict JSON writer would throw on it. The text
// is checked up to that byte only, which leaves open what takes its place.
TEST(ApiResponse, InvalidUtf8FromOutsideDoesNotBreakTheReply) {
  std::string text = ApiResponse::failure(new_app_error("bad \xff byte")).to_text();
  EXPECT_EQ(text.rfind(R"({"ok":false,"data":null,"message":"bad )", 0), 0u) << text;
}

}  // namespace
}  // namespace palvex::commands
