// HTTP Digest authentication (RFC 7616, with the RFC 2617 and RFC 2069
// forms): reading a challenge and computing the Authorization answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::hikvision {

// A WWW-Authenticate Digest challenge as read.
struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  bool stale = false;
  std::optional<std::string> domain;
  std::optional<std::string> charset;
  std::string algorithm = "MD5";       // one of the six accepted names, exactly
  std::optional<std::string> qop;      // the qop list as sent; none for RFC 2069
  bool userhash = false;
};

// Reads a challenge ("Digest realm=..., nonce=..."). Missing realm or nonce,
// an algorithm other than MD5, MD5-sess, SHA-256, SHA-256-sess, SHA-512-256,
// SHA-512-256-sess (exact case) or a qop item other than auth/auth-int is an
// error ("Invalid ISAPI response" with the reader's text).
Result<DigestChallenge> parse_digest_challenge(std::string_view challenge);

// The Authorization value for one request, with a fresh random client nonce.
Result<std::string> compute_digest_header(std::string_view method, std::string_view uri,
                                          const std::optional<std::string>& body, std::string_view challenge,
                                          std::string_view username, std::string_view password);

// As compute_digest_header for a read challenge and a given client nonce
// (the fixed-nonce form exists so that published examples can be checked).
Result<std::string> answer_digest_challenge(const DigestChallenge& challenge, std::string_view method,
                                            std::string_view uri, const std::optional<std::string>& body,
                                            std::string_view username, std::string_view password,
                                            std::string_view cnonce);

}  // namespace palvex::hikvision
