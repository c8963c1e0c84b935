// Removing credentials from text before it reaches a log line.
#pragma once

#include <string>
#include <string_view>

namespace palvex::util {

// The mark that replaces a credential.
inline constexpr std::string_view kRedactedMark = "[redacted]";

// A copy of `text` with every credential replaced by "[redacted]": the run
// after each "Bearer "/"bearer "/"Basic "/"basic " (up to white space or a
// quote), and the double-quoted value after each double-quoted key whose
// name is, or ends in, "password", "token", "api_key" or "authorization"
// (ASCII case ignored; e.g. "new_password", "session_token"). Escaped quotes
// inside values are not recognised.
std::string redact_secrets(std::string_view text);

}  // namespace palvex::util
