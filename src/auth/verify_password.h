// Checks a typed password against a stored Argon2 hash.
#pragma once

#include <string_view>

namespace palvex::auth {

// True only when `phc_hash` is an Argon2 (argon2d, argon2i, argon2id) PHC
// string and the password recomputes to its hash; the comparison takes
// constant time. A malformed string or a computation failure gives false.
// Takes tens of milliseconds: never call it while holding the database lock.
bool verify_password(std::string_view phc_hash, std::string_view password);

}  // namespace palvex::auth
