/*
 * Checks the sealed text format, "v1:" followed by Base64 of nonce, ciphertext and tag, in both
 * directions. The first test seals and opens; the second feeds damaged texts to decrypt_secret and
 * expects one of two messages, depending on which check stops it first.
 */
#include "secure_storage/sealed_secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.h"

namespace palvex::secure_storage {
namespace {

DataKey key_of(uint8_t fill) {
  DataKey key{};
  key.fill(fill);
  return key;
}

// Well-formed text around meaningless bytes, so only the byte count decides how far opening gets.
std::string sealed_bytes(size_t count) {
  std::vector<uint8_t> bytes(count, 0x5a);
  return "v1:" + util::base64_encode(bytes);
}

TEST(SealedSecret, SealingTwiceGivesDifferentTextsThatBothOpen) {
  const DataKey key = key_of(7);
  for (std::string plaintext : {std::string("tok-123 ünïcode"), std::string(), std::string(5000, 'x')}) {
    auto first = encrypt_secret(key, plaintext);
    auto second = encrypt_secret(key, plaintext);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->rfind("v1:", 0), 0u);
    EXPECT_NE(*first, *second);
    // nonce + ciphertext + tag
    EXPECT_EQ(util::base64_decode(first->substr(3))->size(), 12 + plaintext.size() + 16);
    // The fallback text keeps a failed opening apart from the empty plaintext, which is a valid
    // result.
    EXPECT_EQ(decrypt_secret(key, *first).value_or("<failed>"), plaintext);
    EXPECT_EQ(decrypt_secret(key, *second).value_or("<failed>"), plaintext);
  }
}

TEST(SealedSecret, OpeningFailuresFollowTheCheckOrder) {
  const DataKey key = key_of(7);
  const std::string good = encrypt_secret(key, "secret token").value();
  std::string flipped = good;
  // Index 10 is the eighth Base64 character after the prefix, so the change lands in byte 5,
  // inside the 12-byte nonce. The text still decodes, and only the tag check can notice.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string not_utf8 = encrypt_secret(key, "\xff\xfe invalid").value();

  struct Case {
    const char* name;
    std::string sealed;
    const DataKey key;
    std::string_view message;
  };
  // Bad form, or no byte after the 12-byte nonce, is unreadable. From 13 bytes on it is locked,
  // even below the 28 that nonce and tag need. Non-UTF-8 plaintext passes the tag and is then
  // unreadable.
  const Case cases[] = {
      {"prefix removed", good.substr(3), key, kSecretUnreadable},
      {"other version", "v2:" + good.substr(3), key, kSecretUnreadable},
      {"not Base64", good.substr(0, 8) + "*" + good.substr(9), key, kSecretUnreadable},
      {"padding missing", good.substr(0, good.size() - 1), key, kSecretUnreadable},
      {"empty after prefix", "v1:", key, kSecretUnreadable},
      {"only a nonce", sealed_bytes(12), key, kSecretUnreadable},
      {"nonce and a short tail", sealed_bytes(13), key, kSecretLocked},
      {"one byte short of a tag", sealed_bytes(27), key, kSecretLocked},
      {"empty plaintext, wrong tag", sealed_bytes(28), key, kSecretLocked},
      {"sealed under another key", good, key_of(8), kSecretLocked},
      {"damaged text", flipped, key, kSecretLocked},
      {"plaintext not UTF-8", not_utf8, key, kSecretUnreadable},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_secret(c.key, c.sealed);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().message, c.message) << c.name;
    EXPECT_EQ(opened.error().detail, "") << c.name;
  }
}

}  // namespace
}  // namespace palvex::secure_storage
