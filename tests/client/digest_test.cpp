// Digest answers checked against the worked examples of RFC 7616 and
// RFC 2617 (values recomputed independently where the RFC's printed ones are
// known to be wrong), and the challenges that must be refused.
#include <gtest/gtest.h>

#include <regex>

#include "hikvision/digest.h"

namespace palvex::hikvision {
namespace {

// Reads one parameter from an Authorization header, quoted or bare. A missing one gives a marker
// text, so that absence can be compared with EXPECT_EQ like any value.
std::string param(const std::string& header, const std::string& name) {
  std::smatch match;
  // The name must follow the start, a blank or a comma; otherwise a search for "nonce" would also
  // hit the end of "cnonce".
  std::regex quoted("(?:^|[ ,])" + name + "=\"([^\"]*)\"");
  if (std::regex_search(header, match, quoted)) return match[1];
  // Tried second on purpose: this pattern also matches a quoted value and would return it with its
  // quotation marks, cut at the first blank or comma.
  std::regex bare("(?:^|[ ,])" + name + "=([^, ]*)");
  if (std::regex_search(header, match, bare)) return match[1];
  return "<absent>";
}

struct Vector {
  const char* name;
  const char* challenge;
  const char* method;
  const char* uri;
  // Only the auth-int form hashes the body, so most rows have none.
  std::optional<std::string> body;
  const char* username;
  const char* password;
  // Fixed by the row, since the response depends on it and a random one could not be compared with
  // a known value.
  const char* cnonce;
  // A null pointer means that the response is not compared.
  const char* response;
  // Equals username except under userhash=true, where the header carries a hash in place of the
  // name.
  const char* sent_username;
  const char* qop;  // "<absent>" for RFC 2069
};

// When a challenge offers both auth and auth-int, auth-int is chosen. The published responses were
// computed for auth, so the rows that offer both leave the response null and check only the
// choice, while their twins ending in _auth offer auth alone and check the hash. The last row
// covers what those examples lack: a session key that takes in the client nonce, and a request
// body that goes into the hash.
const Vector kVectors[] = {
    {"rfc7616_md5",
     "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle of Life",
     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", nullptr, "Mufasa", "auth-int"},
    {"rfc7616_md5_auth",
     "Digest realm=\"http-auth@example.org\", qop=\"auth\", algorithm=MD5, "
     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle of Life",
     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec", "Mufasa", "auth"},
    {"rfc7616_sha256",
     "Digest realm=\"http-auth@example.org\", qop=\"auth\", algorithm=SHA-256, "
     "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle of Life",
     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "Mufasa", "auth"},
    {"rfc7616_userhash_sha512_256",
     "Digest realm=\"api@example.org\", qop=\"auth\", algorithm=SHA-512-256, "
     "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\", "
     "opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", charset=UTF-8, userhash=true",
     "GET", "/doe.json", std::nullopt, "J\xC3\xA4s\xC3\xB8n Doe", "Secret, or not?",
     "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
     "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5",
     "793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b", "auth"},
    {"rfc2617",
     "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle Of Life", "0a4f113b", nullptr, "Mufasa", "auth-int"},
    {"rfc2617_auth",
     "Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle Of Life", "0a4f113b",
     "6629fae49393a05397450978507c4ef1", "Mufasa", "auth"},
    {"rfc2069_form",
     "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
     "GET", "/dir/index.html", std::nullopt, "Mufasa", "Circle Of Life", "0a4f113b",
     "670fd8c2df070c60b045671b8b24ff02", "Mufasa", "<absent>"},
    {"sha256_sess_auth_int_with_body",
     "Digest realm=\"http-auth@example.org\", qop=\"auth-int\", algorithm=SHA-256-sess, nonce=\"NONCE\"", "PUT",
     "/ISAPI/x?format=json", std::string("{\"a\":1}"), "Mufasa", "Circle of Life", "CNONCE",
     "e306ca024158f5b2d0cb52dd08b08b59d1bb0791798a74b1a65273954d336c06", "Mufasa", "auth-int"},
};

TEST(DigestAnswer, MatchesPublishedExamples) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    // Parsing and answering are called separately here because only answer_digest_challenge lets
    // the test supply the client nonce; compute_digest_header picks its own.
    auto challenge = parse_digest_challenge(v.challenge);
    ASSERT_TRUE(challenge.ok()) << challenge.error().detail;
    auto header = answer_digest_challenge(*challenge, v.method, v.uri, v.body, v.username, v.password, v.cnonce);
    ASSERT_TRUE(header.ok()) << header.error().detail;
    EXPECT_TRUE(header->starts_with("Digest "));
    if (v.response) {
      EXPECT_EQ(param(*header, "response"), v.response);
    }
    EXPECT_EQ(param(*header, "username"), v.sent_username);
    EXPECT_EQ(param(*header, "uri"), v.uri);
    EXPECT_EQ(param(*header, "qop"), v.qop);
    // A challenge without qop is answered in the old form, which has no request counter and no
    // client nonce, so both must be missing from the header.
    bool rfc2069 = std::string(v.qop) == "<absent>";
    // The counter is eight hexadecimal digits and is 1 for the first use of a server nonce.
    EXPECT_EQ(param(*header, "nc"), rfc2069 ? "<absent>" : "00000001");
    EXPECT_EQ(param(*header, "cnonce"), rfc2069 ? "<absent>" : v.cnonce);
    // The terminal expects its opaque value back unchanged; the row with the nonce "NONCE" has
    // none to return.
    if (challenge->opaque) {
      EXPECT_EQ(param(*header, "opaque"), *challenge->opaque);
    }
  }
}

// Every header counts as the first use of its nonce, so two answers to the same challenge for the
// same request differ only through the client nonce. If that repeated, the headers would be
// identical.
TEST(DigestAnswer, FreshClientNonceEveryTime) {
  const char* challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
  auto first = compute_digest_header("GET", "/ISAPI/System/deviceInfo", std::nullopt, challenge, "admin", "pw");
  auto second = compute_digest_header("GET", "/ISAPI/System/deviceInfo", std::nullopt, challenge, "admin", "pw");
  ASSERT_TRUE(first.ok() && second.ok());
  std::string cnonce = param(*first, "cnonce");
  // 32 lower-case hexadecimal digits stand for 16 bytes.
  EXPECT_TRUE(std::regex_match(cnonce, std::regex("[0-9a-f]{32}"))) << cnonce;
  EXPECT_NE(cnonce, param(*second, "cnonce"));
}

TEST(DigestChallengeReading, ReadsQuotedEscapesAndFlags) {
  // One challenge covers the tolerated forms: a lower-case scheme, outer blanks, escaped quotation
  // marks, an unquoted nonce, an upper-case TRUE and a parameter that is not used.
  auto read = parse_digest_challenge(
      "  digest realm=\"a \\\"quoted\\\" realm\",nonce=abc, stale=TRUE, domain=\"/ISAPI\", userhash=false  ");
  ASSERT_TRUE(read.ok()) << read.error().detail;
  EXPECT_EQ(read->realm, "a \"quoted\" realm");
  EXPECT_EQ(read->nonce, "abc");
  EXPECT_TRUE(read->stale);
  // No algorithm was named, and the standard then means MD5.
  EXPECT_EQ(read->algorithm, "MD5");
  // Absent must stay distinct from empty: without qop the old form is used, whereas an empty qop
  // list is refused.
  EXPECT_FALSE(read->qop.has_value());
  EXPECT_FALSE(read->userhash);
}

TEST(DigestChallengeReading, RefusesWhatCannotBeAnswered) {
  struct Case {
    const char* challenge;
    const char* message;
    const char* detail_part;
  };
  // Algorithm names must match in exact case, so "md5" is refused. One unknown qop value spoils
  // the list even if "auth" is in it, and a list of nothing but blanks and commas counts as empty.
  // In the row with the unclosed realm the quoted text runs on to the next quotation mark and
  // gives "r, nonce="; the letter n then follows without a comma, which makes the challenge
  // malformed.
  const Case cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", algorithm=md5", "Invalid ISAPI response", "md5"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=Sha-256", "Invalid ISAPI response", "Sha-256"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1", "Invalid ISAPI response", "SHA-1"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-conf\"", "Invalid ISAPI response", "auth-conf"},
      {"Digest nonce=\"n\"", "Invalid ISAPI response", "realm"},
      {"Digest realm=\"r\"", "Invalid ISAPI response", "nonce"},
      {"Digest realm=\"r, nonce=\"n\"", "Invalid ISAPI response", "malformed"},
      {"Digest realm", "Invalid ISAPI response", "malformed"},
      {"Digest realm=\"r\" nonce=\"n\"", "Invalid ISAPI response", "malformed"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"\"", "Authentication failed", "qop"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\" , \"", "Authentication failed", "qop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto header = compute_digest_header("GET", "/", std::nullopt, c.challenge, "admin", "pw");
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error().message, c.message);
    // The detail has to name the offending value or the missing parameter, so that a log shows why
    // a terminal was refused.
    EXPECT_NE(header.error().detail.find(c.detail_part), std::string::npos) << header.error().detail;
  }
}

// The detail repeats an unknown algorithm as the terminal sent it, so text that looks like a
// credential could reach a log that way; it must be masked first.
TEST(DigestChallengeReading, ErrorDetailIsRedacted) {
  auto header = compute_digest_header("GET", "/", std::nullopt,
                                      "Digest realm=\"r\", nonce=\"n\", algorithm=\"Bearer sekrit-token\"", "a", "b");
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().detail.find("sekrit"), std::string::npos) << header.error().detail;
}

}  // namespace
}  // namespace palvex::hikvision
