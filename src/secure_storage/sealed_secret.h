// Sealing of stored secrets (service tokens, terminal passwords):
// "v1:" + padded Base64 of nonce (12) | AES-256-GCM ciphertext | tag (16),
// under the data key, without associated data.
#pragma once

#include <string>
#include <string_view>

#include "secure_storage/data_key.h"
#include "util/result.h"

namespace palvex::secure_storage {

inline constexpr std::string_view kSealFailed = "Could not protect that secret.";
inline constexpr std::string_view kSecretUnreadable = "A stored secret could not be read.";
inline constexpr std::string_view kSecretLocked =
    "A stored secret could not be unlocked. Check this computer's keychain.";

// Seals `plaintext` with a fresh random nonce; two sealings of one text
// differ. Fails only with kSealFailed and an empty detail.
Result<std::string> encrypt_secret(const DataKey& key, std::string_view plaintext);

// Opens a sealed text: a wrong prefix, bad Base64, too few bytes or a
// plaintext that is not UTF-8 give kSecretUnreadable; a short tail or a tag
// that does not match (another key, damaged text) gives kSecretLocked.
Result<std::string> decrypt_secret(const DataKey& key, std::string_view sealed);

}  // namespace palvex::secure_storage
