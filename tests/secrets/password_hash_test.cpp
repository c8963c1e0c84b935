/*
 * Hashes one password twice and checks that the salt makes the results differ, that each has the
 * exact expected form, and that the verifier used at login accepts it.
 */
#include "secure_storage/password_hash.h"

#include <gtest/gtest.h>

#include <regex>

#include "auth/verify_password.h"

namespace palvex::secure_storage {
namespace {

TEST(PasswordHash, PhcStringWithFixedParametersAndFreshSalt) {
  auto first = hash_password("correct horse");
  auto second = hash_password("correct horse");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // 16-byte salt = 22 characters, 32-byte hash = 43, Base64 without padding.
  const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  // regex_match must cover the whole string, so trailing padding or extra fields would fail.
  for (const std::string& hash : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(hash, phc)) << hash;
    EXPECT_TRUE(auth::verify_password(hash, "correct horse"));
    EXPECT_FALSE(auth::verify_password(hash, "wrong horse"));
  }
}

}  // namespace
}  // namespace palvex::secure_storage
