/*
 * Decides for each request whether the fake terminal refuses it with a 401 or lets it go on to its
 * route. In Digest mode check_fake_auth makes sure a nonce exists, recomputes the response from
 * the configured credentials and compares it with the one in the header. The nonces and the count
 * of rejected valid answers belong to the caller and carry over between calls, which is why calls
 * must not overlap. A client first learns a nonce from a 401 challenge, so its first request is
 * normally refused.
 */
#include "fakes/fake_terminal_auth.h"

#include <openssl/evp.h>

#include <array>
#include <map>

namespace palvex::testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hex_hash(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, then the low four: byte 0x3f gives '3' and then 'f'.
    text.push_back(kDigits[out[i] >> 4]);
    text.push_back(kDigits[out[i] & 15]);
  }
  return text;
}

// Parameters of an Authorization: Digest header (quoted or bare values).
std::map<std::string, std::string> digest_params(std::string_view header) {
  std::map<std::string, std::string> params;
  // Parsing starts at the first space, which skips the scheme word; a header without a space gives
  // an empty map.
  size_t pos = header.find(' ');
  while (pos != std::string_view::npos && pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ',')) ++pos;
    size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = lower(header.substr(pos, eq - pos));
    pos = eq + 1;
    std::string value;
    if (pos < header.size() && header[pos] == '"') {
      ++pos;
      while (pos < header.size() && header[pos] != '"') {
        // A backslash is dropped and the character after it kept, so an escaped quote does not end
        // the value.
        if (header[pos] == '\\' && pos + 1 < header.size()) ++pos;
        value.push_back(header[pos++]);
      }
      ++pos;
    } else {
      size_t end = header.find(',', pos);
      if (end == std::string_view::npos) end = header.size();
      value = std::string(header.substr(pos, end - pos));
      pos = end;
    }
    // A repeated name keeps its last value.
    params[name] = value;
  }
  return params;
}

// The -sess suffix changes how HA1 is built, not the hash function, so it is cut off before the
// lookup: "MD5-sess" becomes "md5". An unknown name gives null, which answer_is_valid treats as a
// refusal.
const EVP_MD* hash_named(std::string algorithm) {
  algorithm = lower(algorithm);
  if (algorithm.ends_with("-sess")) algorithm.resize(algorithm.size() - 5);
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-512-256") return EVP_sha512_256();
  return nullptr;
}

bool answer_is_valid(const FakeAuth& auth, const DigestNonces& nonces, const FakeRequest& request) {
  auto header = request.header("Authorization");
  if (!header || lower(header->substr(0, 7)) != "digest ") return false;
  auto params = digest_params(*header);
  std::string algorithm = params.count("algorithm") ? params["algorithm"] : "MD5";
  const EVP_MD* md = hash_named(algorithm);
  if (!md) return false;
  std::string user = params["username"];
  // With userhash the client sends the hash of "username:realm" in place of the name. HA1 below
  // still uses the plain configured name.
  if (params["userhash"] == "true") {
    if (user != hex_hash(md, auth.username + ":" + auth.realm)) return false;
  } else if (user != auth.username) {
    return false;
  }
  // Looking up a parameter the client left out yields an empty string, so it simply fails to match
  // here. The uri must equal the request's own target, which ties an answer to the request it was
  // computed for.
  if (params["realm"] != auth.realm || !nonces.live.count(params["nonce"]) || params["uri"] != request.target) {
    return false;
  }
  std::string ha1 = hex_hash(md, auth.username + ":" + auth.realm + ":" + auth.password);
  // The session form hashes HA1 once more together with both nonces.
  if (lower(algorithm).ends_with("-sess")) ha1 = hex_hash(md, ha1 + ":" + params["nonce"] + ":" + params["cnonce"]);
  std::string qop = params["qop"];
  std::string a2 = request.method + ":" + params["uri"];
  if (qop == "auth-int") a2 += ":" + hex_hash(md, request.body);
  std::string ha2 = hex_hash(md, a2);
  // Without qop the hash covers only HA1, nonce and HA2; with it, nc, cnonce and qop go in
  // between, in this order.
  std::string expected = qop.empty() ? hex_hash(md, ha1 + ":" + params["nonce"] + ":" + ha2)
                                     : hex_hash(md, ha1 + ":" + params["nonce"] + ":" + params["nc"] + ":" +
                                                        params["cnonce"] + ":" + qop + ":" + ha2);
  return params["response"] == expected;
}

// The counter makes each nonce new: the first is "fake-nonce-1", the next "fake-nonce-2". Earlier
// nonces stay live until they are erased.
void renew_nonce(DigestNonces& nonces) {
  nonces.current = "fake-nonce-" + std::to_string(++nonces.issued);
  nonces.live.insert(nonces.current);
}

FakeReply unauthorized(std::optional<std::string> challenge) {
  FakeReply reply = FakeReply::xml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck><statusValue>401</statusValue>"
      "<statusString>Unauthorized</statusString></userCheck>",
      401);
  if (challenge) reply.headers.emplace_back("WWW-Authenticate", *challenge);
  return reply;
}

std::string digest_challenge(const FakeAuth& auth, const DigestNonces& nonces, bool stale) {
  std::string text = "Digest realm=\"" + auth.realm + "\"";
  if (!auth.qop.empty()) text += ", qop=\"" + auth.qop + "\"";
  text += ", nonce=\"" + nonces.current + "\"";
  if (!auth.opaque.empty()) text += ", opaque=\"" + auth.opaque + "\"";
  if (!auth.algorithm.empty()) text += ", algorithm=" + auth.algorithm;
  text += stale ? ", stale=\"TRUE\"" : ", stale=\"FALSE\"";
  return text;
}

}  // namespace

std::optional<FakeReply> check_fake_auth(const FakeAuth& auth, DigestNonces& nonces, int& rejected_valid_answers,
                                         FakeRequest& request) {
  switch (auth.mode) {
    case FakeAuth::Mode::None:
      return std::nullopt;
    case FakeAuth::Mode::BasicOnly:
      return unauthorized("Basic realm=\"" + auth.realm + "\"");
    case FakeAuth::Mode::NoHeader:
      return unauthorized(std::nullopt);
    case FakeAuth::Mode::Digest:
      break;
  }
  if (nonces.current.empty()) renew_nonce(nonces);
  if (!answer_is_valid(auth, nonces, request)) return unauthorized(digest_challenge(auth, nonces, false));
  // Rejects the first valid answers on purpose: with reject_valid_answers at 2, two correct
  // answers get a 401 and the third passes. Wrong answers have returned above and are not counted.
  if (rejected_valid_answers < auth.reject_valid_answers) {
    ++rejected_valid_answers;
    if (auth.stale_on_reject) {
      // The old nonce must go before the new one replaces `current`, or it would stay live. The
      // client then has to answer again with the nonce from the stale challenge.
      nonces.live.erase(nonces.current);
      renew_nonce(nonces);
      return unauthorized(digest_challenge(auth, nonces, true));
    }
    return unauthorized(digest_challenge(auth, nonces, false));
  }
  request.authenticated = true;
  return std::nullopt;
}

}  // namespace palvex::testing
