// The fake terminal's side of authentication: the challenges it issues and
// an independent check of Digest answers (MD5, SHA-256, SHA-512-256, each
// also -sess; qop auth and auth-int; the RFC 2069 form).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "fakes/fake_terminal.h"

namespace palvex::testing {

// The nonces the fake has issued and still accepts.
struct DigestNonces {
  std::string current;
  std::set<std::string> live;
  int issued = 0;
};

// The refusal to send, or none when the request may go to its route (then
// `request.authenticated` tells whether it carried a valid answer). The
// caller holds the fake's lock.
std::optional<FakeReply> check_fake_auth(const FakeAuth& auth, DigestNonces& nonces, int& rejected_valid_answers,
                                         FakeRequest& request);

}  // namespace palvex::testing
