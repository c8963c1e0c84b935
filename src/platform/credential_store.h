// One item of the operating system's credential store (the Secret Service
// on Linux), found by a service and an account name. Never prompts and
// never waits on a user: where no store answers it reports "unavailable".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "secure_storage/credential_entry.h"

namespace palvex::platform {

// The item interface is the data-key code's own; this layer implements it.
using secure_storage::CredentialEntry;
using secure_storage::CredentialRead;

// The Secret Service item with attributes service and account. Without a
// session bus (DBUS_SESSION_BUS_ADDRESS unset) every call is unavailable at
// once; calls on the bus are bounded by a short time-out, never unlock a
// keyring and never create one.
std::unique_ptr<CredentialEntry> secret_service_entry(std::string service, std::string account);

}  // namespace palvex::platform
