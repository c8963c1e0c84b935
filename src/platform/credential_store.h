// One item of the operating system's credential store (the Secret Service
// on Linux), found by a service and an account name. Never prompts and
// never waits on a user: where no store answers it reports "unavailable".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::platform {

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

// The interface the data-key code takes, so tests can put a fake in place.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual CredentialRead read() = 0;
  // Creates or replaces the item's text.
  virtual Status write(std::string_view secret) = 0;
};

// The Secret Service item with attributes service and account. Without a
// session bus (DBUS_SESSION_BUS_ADDRESS unset) every call is unavailable at
// once; calls on the bus are bounded by a short time-out, never unlock a
// keyring and never create one.
std::unique_ptr<CredentialEntry> secret_service_entry(std::string service, std::string account);

}  // namespace palvex::platform
