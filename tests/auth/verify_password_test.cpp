/*
 * Generates real Argon2 strings with the library at run time and passes them to verify_password,
 * so that accepted inputs never depend on hashes pasted into the test. The rejected inputs are
 * mostly damaged copies of one good string, which leaves a single defect as the reason for each
 * refusal.
 */
#include "auth/verify_password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

namespace palvex::auth {
namespace {

// A PHC string made by the library itself, small parameters for speed.
std::string encoded(argon2_type type, const std::string& password, uint32_t version = ARGON2_VERSION_13) {
  const std::string salt = "0123456789abcdef";
  // A 16-byte salt and a 32-byte hash take 22 and 43 characters in Base64, so the whole string
  // fits easily; argon2_hash reports an error if it does not.
  char out[256];
  int rc = argon2_hash(2, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, out,
                       sizeof out, type, version);
  // A fatal ASSERT needs a void function, so this one only records the failure and goes on.
  EXPECT_EQ(rc, ARGON2_OK);
  return out;
}

TEST(VerifyPassword, EveryArgon2VariantVerifies) {
  for (argon2_type type : {Argon2_id, Argon2_i, Argon2_d}) {
    const std::string hash = encoded(type, "correct horse");
    EXPECT_TRUE(verify_password(hash, "correct horse")) << hash;
    EXPECT_FALSE(verify_password(hash, "correct horse ")) << hash;
    EXPECT_FALSE(verify_password(hash, "")) << hash;
  }
  // The version is read from the string, so hashes in the older format must still verify.
  EXPECT_TRUE(verify_password(encoded(Argon2_id, "old", ARGON2_VERSION_10), "old"));
}

TEST(VerifyPassword, MultibytePasswordsCompareAsBytes) {
  const std::string password = "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";
  const std::string hash = encoded(Argon2_id, password);
  EXPECT_TRUE(verify_password(hash, password));
  // Only the first accented letter became a plain "a"; folding accents before the comparison would
  // wrongly accept it.
  EXPECT_FALSE(verify_password(hash, "passw\xC3\xB6rd\xE2\x82\xAC"));
}

TEST(VerifyPassword, MalformedOrForeignStringsAreFalse) {
  std::string good = encoded(Argon2_id, "secret");
  std::string changed_hash = good;
  // Picks a letter that differs from the present one, as the last character may already be 'A'.
  changed_hash.back() = changed_hash.back() == 'A' ? 'B' : 'A';
  // In the last entry a C decoder would stop at the zero byte and see only the good part, so a
  // false result shows that the full length counts.
  const std::string cases[] = {
      "",
      "secret",
      "$2b$12$abcdefghijklmnopqrstuuK8c6nS2cQZ5pG1c2b4bq4ZB4k7xq9Ie",  // another algorithm
      "$argon2x$v=19$m=64,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$aaaa",
      good.substr(0, good.size() / 2),
      changed_hash,
      std::string(good).replace(good.find("argon2id"), 8, "argon2i"),  // right hash, wrong variant
      good + std::string(1, '\0') + "tail",
  };
  for (const std::string& hash : cases) EXPECT_FALSE(verify_password(hash, "secret")) << hash;
}

}  // namespace
}  // namespace palvex::auth
