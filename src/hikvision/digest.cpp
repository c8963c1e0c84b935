/*
 * Reads a Digest challenge and computes the Authorization value that answers it. The challenge
 * text is first split into name and value pairs, which are then checked and stored in a
 * DigestChallenge; the answer hashes the credentials, the request and the nonces together and
 * writes the header from the same values. Nothing is kept between calls, so each answer stands for
 * one request. Errors carry one of two messages, one for a challenge that cannot be read and one
 * for an answer that cannot be made.
 */
#include "hikvision/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/random.h"
#include "util/redact.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kInvalidResponse = "Invalid ISAPI response";
constexpr std::string_view kAuthFailed = "Authentication failed";

// The reason can quote names and values out of the terminal's challenge, so it is redacted before
// it becomes error detail.
AppError unreadable(std::string_view reason) {
  return app_error_with_detail(kInvalidResponse, util::redact_secrets(reason));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Quotes, commas, '=' and blanks are not token characters, which is what makes an unquoted name or
// value end at its delimiter.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using Param = std::pair<std::string, std::string>;

// auth-param list: name = token / quoted-string, separated by commas.
Result<std::vector<Param>> read_params(std::string_view text) {
  std::vector<Param> params;
  size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  };
  while (true) {
    skip_blanks();
    // Empty list elements are skipped, so leading, doubled and trailing commas do no harm.
    while (pos < text.size() && text[pos] == ',') {
      ++pos;
      skip_blanks();
    }
    if (pos >= text.size()) break;
    size_t name_start = pos;
    while (pos < text.size() && is_token_char(text[pos])) ++pos;
    if (pos == name_start) return unreadable("malformed digest challenge: expected a parameter name");
    // Names are matched without regard to case, hence the lower case here. Values keep theirs,
    // because realm and nonce go into the hashes byte for byte.
    std::string name = util::ascii_lowercase(text.substr(name_start, pos - name_start));
    skip_blanks();
    if (pos >= text.size() || text[pos] != '=') {
      return unreadable("malformed digest challenge: parameter " + name + " has no value");
    }
    ++pos;
    skip_blanks();
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        // A backslash makes the next byte literal, so an escaped quote does not end the value. A
        // backslash as the very last byte is kept as it is, and the value then fails as
        // unterminated.
        if (c == '\\' && pos < text.size()) {
          value.push_back(text[pos++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return unreadable("malformed digest challenge: unterminated quoted value of " + name);
    } else {
      size_t value_start = pos;
      while (pos < text.size() && is_token_char(text[pos])) ++pos;
      if (pos == value_start) return unreadable("malformed digest challenge: parameter " + name + " has no value");
      value = std::string(text.substr(value_start, pos - value_start));
    }
    params.emplace_back(std::move(name), std::move(value));
    skip_blanks();
    // Only a comma or the end may follow a value, so two parameters separated by a blank alone are
    // refused. The message takes the name from params because the local one has been moved away.
    if (pos < text.size() && text[pos] != ',') {
      return unreadable("malformed digest challenge: expected ',' after parameter " + params.back().first);
    }
  }
  return params;
}

const EVP_MD* hash_of(std::string_view algorithm) {
  // The "-sess" suffix changes how the first hash is built, not which hash function is used, so it
  // is dropped for the lookup. A null result is how callers recognise an unsupported name.
  std::string_view base = algorithm;
  if (base.ends_with("-sess")) base.remove_suffix(5);
  if (base == "MD5") return EVP_md5();
  if (base == "SHA-256") return EVP_sha256();
  if (base == "SHA-512-256") return EVP_sha512_256();
  return nullptr;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0xa5 becomes "a5". The digits must stay lower
    // case, since this text is itself hashed again in later steps.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

Result<std::string> hash_hex(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  // The buffer fits the largest digest OpenSSL has; size receives the real length, such as 16
  // bytes for MD5, which gives 32 characters.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
    return app_error_with_detail(kAuthFailed, "the digest hash could not be computed");
  }
  return hex(out.data(), size);
}

// Quoted-string value with '"' and '\' escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The non-empty, trimmed items of a qop list.
std::vector<std::string_view> qop_items(std::string_view list) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  // The last item ends at list.size(), and the step past it ends the loop. For "auth,auth-int" (13
  // bytes) the items start at 0 and 5, and pos then becomes 14.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = util::trim_unicode(list.substr(pos, comma - pos));
    if (!item.empty()) items.push_back(item);
    pos = comma + 1;
  }
  return items;
}

// The qop to answer with: auth-int when offered, else auth; none for the
// RFC 2069 form.
Result<std::optional<std::string>> choose_qop(const DigestChallenge& challenge) {
  // An absent qop is a success holding no value, which selects the older response form; it is not
  // the same as a list without a usable item.
  if (!challenge.qop) return std::optional<std::string>();
  std::vector<std::string_view> items = qop_items(*challenge.qop);
  auto offered = [&](std::string_view name) { return std::find(items.begin(), items.end(), name) != items.end(); };
  if (offered("auth-int")) return std::optional<std::string>("auth-int");
  if (offered("auth")) return std::optional<std::string>("auth");
  // Reached, for example, by an empty qop list, which parse_digest_challenge accepts because it
  // has no item to object to.
  return app_error_with_detail(kAuthFailed, util::redact_secrets("the digest challenge offers no usable qop"));
}

}  // namespace

Result<DigestChallenge> parse_digest_challenge(std::string_view challenge) {
  std::string_view text = util::trim_unicode(challenge);
  // The scheme word is optional, and it is removed only when a blank or the end follows, so a
  // parameter name that merely begins with "digest" stays whole.
  if (text.size() >= 6 && util::ascii_iequals(text.substr(0, 6), "digest") &&
      (text.size() == 6 || is_blank(text[6]))) {
    text.remove_prefix(6);
  }
  PV_ASSIGN_OR_RETURN(std::vector<Param> params, read_params(text));

  DigestChallenge result;
  bool have_realm = false;
  bool have_nonce = false;
  // When a parameter is repeated the last one wins, and names not listed here are ignored.
  for (auto& [name, value] : params) {
    if (name == "realm") {
      result.realm = value;
      have_realm = true;
    } else if (name == "nonce") {
      result.nonce = value;
      have_nonce = true;
    } else if (name == "opaque") {
      result.opaque = value;
    } else if (name == "stale") {
      result.stale = util::ascii_iequals(value, "true");
    } else if (name == "domain") {
      result.domain = value;
    } else if (name == "charset") {
      result.charset = value;
    } else if (name == "algorithm") {
      if (!hash_of(value)) return unreadable("unsupported digest algorithm: " + value);
      result.algorithm = value;
    } else if (name == "qop") {
      for (std::string_view item : qop_items(value)) {
        if (item != "auth" && item != "auth-int") {
          return unreadable("unsupported digest qop: " + std::string(item));
        }
      }
      result.qop = value;
    } else if (name == "userhash") {
      result.userhash = util::ascii_iequals(value, "true");
    }
  }
  // Presence is tracked by flags rather than by empty strings, so a realm sent as "" still counts
  // as sent.
  if (!have_realm) return unreadable("digest challenge without realm");
  if (!have_nonce) return unreadable("digest challenge without nonce");
  return result;
}

Result<std::string> answer_digest_challenge(const DigestChallenge& challenge, std::string_view method,
                                            std::string_view uri, const std::optional<std::string>& body,
                                            std::string_view username, std::string_view password,
                                            std::string_view cnonce) {
  const EVP_MD* md = hash_of(challenge.algorithm);
  // Checked again because a caller may fill in a DigestChallenge without going through the parser.
  if (!md) return unreadable("unsupported digest algorithm: " + challenge.algorithm);
  PV_ASSIGN_OR_RETURN(std::optional<std::string> qop, choose_qop(challenge));
  // The count states how often this server nonce has been used. It is fixed at one, so a challenge
  // should be answered once and not kept for a later request.
  constexpr std::string_view kNonceCount = "00000001";

  std::string user_part = std::string(username) + ":" + challenge.realm + ":" + std::string(password);
  PV_ASSIGN_OR_RETURN(std::string ha1, hash_hex(md, user_part));
  // The session form hashes the first result again with both nonces, so the cnonce used here has
  // to be the one sent in the header.
  if (challenge.algorithm.ends_with("-sess")) {
    PV_ASSIGN_OR_RETURN(ha1, hash_hex(md, ha1 + ":" + challenge.nonce + ":" + std::string(cnonce)));
  }
  // The uri must be exactly the request target that is sent, query included, or the terminal
  // computes a different hash.
  std::string a2 = std::string(method) + ":" + std::string(uri);
  if (qop && *qop == "auth-int") {
    // With auth-int the body is covered too; a request without one hashes the empty string.
    PV_ASSIGN_OR_RETURN(std::string body_hash, hash_hex(md, body.value_or("")));
    a2 += ":" + body_hash;
  }
  PV_ASSIGN_OR_RETURN(std::string ha2, hash_hex(md, a2));
  // With a qop the count, client nonce and qop join the input; without one only the server nonce
  // stands between the two hashes. The order of the parts is fixed by the protocol.
  std::string response_input = qop ? ha1 + ":" + challenge.nonce + ":" + std::string(kNonceCount) + ":" +
                                         std::string(cnonce) + ":" + *qop + ":" + ha2
                                   : ha1 + ":" + challenge.nonce + ":" + ha2;
  PV_ASSIGN_OR_RETURN(std::string response, hash_hex(md, response_input));

  std::string user_value(username);
  if (challenge.userhash) {
    // Only the name shown in the header is replaced by its hash; the first hash above still uses
    // the plain name.
    PV_ASSIGN_OR_RETURN(user_value, hash_hex(md, std::string(username) + ":" + challenge.realm));
  }

  // The parser removed the escapes from quoted values, so quoted() puts them back here, while the
  // hashes use the unescaped text. Algorithm, qop and nc go out without quotes.
  std::string header = "Digest username=" + quoted(user_value) + ", realm=" + quoted(challenge.realm) +
                       ", nonce=" + quoted(challenge.nonce) + ", uri=" + quoted(uri) +
                       ", algorithm=" + challenge.algorithm + ", response=" + quoted(response);
  if (challenge.opaque) header += ", opaque=" + quoted(*challenge.opaque);
  if (qop) {
    header += ", qop=" + *qop + ", nc=" + std::string(kNonceCount) + ", cnonce=" + quoted(cnonce);
  }
  if (challenge.userhash) header += ", userhash=true";
  return header;
}

Result<std::string> compute_digest_header(std::string_view method, std::string_view uri,
                                          const std::optional<std::string>& body, std::string_view challenge,
                                          std::string_view username, std::string_view password) {
  PV_ASSIGN_OR_RETURN(DigestChallenge read, parse_digest_challenge(challenge));
  // Sixteen random bytes give a client nonce of 32 hex characters. If they cannot be had, the call
  // fails instead of going on with a predictable nonce.
  auto random = util::random_bytes(16);
  if (!random.ok()) return app_error_with_detail(kAuthFailed, util::redact_secrets(random.error().detail));
  std::string cnonce = hex(random->data(), random->size());
  return answer_digest_challenge(read, method, uri, body, username, password, cnonce);
}

}  // namespace palvex::hikvision
