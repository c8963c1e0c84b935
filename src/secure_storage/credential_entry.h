// One item of the operating system's credential store as the data-key code
// sees it. The platform layer implements it (the Secret Service on Linux);
// tests put a fake in place.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::secure_storage {

struct CredentialRead {
  enum class Outcome {
    Found,        // `secret` holds the item's text
    NoItem,       // the store answered and holds no such item
    Unavailable,  // no store, a locked keyring, or a failed call; see `reason`
  };
  Outcome outcome = Outcome::Unavailable;
  std::string secret;
  std::string reason;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual CredentialRead read() = 0;
  // Creates or replaces the item's text.
  virtual Status write(std::string_view secret) = 0;
};

}  // namespace palvex::secure_storage
