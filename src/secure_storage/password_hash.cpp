/*
 * Draws a fresh salt and lets Argon2 write the cost settings, salt and hash into one string, so a
 * later check needs nothing stored beside it.
 */
#include "secure_storage/password_hash.h"

#include <argon2.h>

#include <vector>

#include "util/random.h"

namespace palvex::secure_storage {

namespace {
constexpr uint32_t kMemoryKib = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;
}  // namespace

Result<std::string> hash_password(std::string_view password) {
  auto salt = util::random_bytes(kSaltSize);
  if (!salt.ok()) return new_app_error(kPasswordNotSaved, salt.error().detail);
  // The length includes the closing null byte, so the result below is built up to that null, not
  // from the vector's size.
  std::vector<char> encoded(argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltSize, kHashSize, Argon2_id));
  int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt->data(),
                                 salt->size(), kHashSize, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return new_app_error(kPasswordNotSaved, argon2_error_message(rc));
  return std::string(encoded.data());
}

}  // namespace palvex::secure_storage
