/*
 * Checks the random helpers by the form and spread of their output, since the values themselves
 * cannot be predicted.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "util/random.h"

namespace palvex::util {
namespace {

TEST(NewUuidV4, LowerCaseHyphenatedVersionFour) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = new_uuid_v4();
    ASSERT_TRUE(uuid.ok());
    EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomBytes, FillsTheRequestedCount) {
  auto bytes = random_bytes(4096);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 4096u);
  std::set<uint8_t> distinct(bytes->begin(), bytes->end());
  // Over 4096 uniform draws a given byte value stays missing with a chance of about e^-16, so
  // nearly all 256 appear and 200 leaves wide room.
  EXPECT_GT(distinct.size(), 200u);  // all-zero or stuck output would fail
  EXPECT_TRUE(random_bytes(0).ok());
}

}  // namespace
}  // namespace palvex::util
