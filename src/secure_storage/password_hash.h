// One-way hashing of administrator passwords: Argon2id, version 19,
// m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte hash, as a PHC string.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::secure_storage {

inline constexpr std::string_view kPasswordNotSaved = "The password could not be saved.";

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"; a new salt every call.
// A failure is kPasswordNotSaved with the hashing library's text as detail.
Result<std::string> hash_password(std::string_view password);

}  // namespace palvex::secure_storage
