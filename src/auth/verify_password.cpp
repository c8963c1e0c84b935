#include "auth/verify_password.h"

#include <argon2.h>

#include <string>

namespace palvex::auth {
namespace {

// The variant named by the string's identifier; the library checks the rest.
bool variant_of(std::string_view phc_hash, argon2_type* type) {
  if (phc_hash.starts_with("$argon2id$")) {
    *type = Argon2_id;
  } else if (phc_hash.starts_with("$argon2i$")) {
    *type = Argon2_i;
  } else if (phc_hash.starts_with("$argon2d$")) {
    *type = Argon2_d;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool verify_password(std::string_view phc_hash, std::string_view password) {
  argon2_type type;
  if (!variant_of(phc_hash, &type)) return false;
  // The library reads a NUL-terminated string.
  const std::string encoded(phc_hash);
  if (encoded.find('\0') != std::string::npos) return false;
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace palvex::auth
