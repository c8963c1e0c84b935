// A fake Hikvision terminal for tests and benchmarks: an ISAPI server on
// loopback (own sockets, optional TLS) that records every request, asks for
// Digest authentication in every variant a real terminal or a broken one
// shows, and answers each method and path from routes that tests (and other
// fake modules) register.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace palvex::testing {

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without the query
  std::string query;   // after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool authenticated = false;  // carried a valid Digest answer

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// The open connection, for handlers that write the response themselves
// (endless multipart streams). The handler writes the status line and
// headers too.
class FakeStream {
 public:
  virtual ~FakeStream() = default;
  // False when the peer is gone or the fake is stopping.
  virtual bool write(std::string_view bytes) = 0;
  // Waits up to `limit`; false when the fake is stopping.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  virtual bool stopping() const = 0;
};

// What the fake does with one request.
struct FakeReply {
  enum class Kind {
    Reply,   // status, headers and body, then close
    Drop,    // close the connection without a byte of reply
    Stall,   // keep the connection open, send nothing, until the fake stops
    Stream,  // hand the connection to `stream`
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string content_type = "application/xml";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::function<void(FakeStream&)> stream;

  static FakeReply xml(std::string body, int status = 200);
  static FakeReply json(std::string body, int status = 200);
  static FakeReply text(std::string body, int status = 200);  // text/plain
  static FakeReply empty(int status = 200);
  // An ISAPI JSON ResponseStatus with this statusCode (1 ok, 4 invalid
  // operation, 6 invalid content...).
  static FakeReply status_code(int code, std::string sub_status = "");
  static FakeReply drop();
  static FakeReply stall();
  static FakeReply streamed(std::function<void(FakeStream&)> writer);
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// How the fake asks for authentication.
struct FakeAuth {
  enum class Mode {
    None,       // everything is answered without authentication
    Digest,     // 401 with a Digest challenge until a valid answer comes
    BasicOnly,  // 401 with only a Basic challenge
    NoHeader,   // 401 without any WWW-Authenticate header
  };
  Mode mode = Mode::Digest;
  std::string username = "admin";
  std::string password = "Terminal-Pass1";
  std::string realm = "DS-FAKE01";
  // Written as is into the challenge; "" leaves the parameter out. Checked
  // case-insensitively when verifying, so "md5" is a lower-case variant.
  std::string algorithm = "MD5";
  std::string qop = "auth";  // "" gives the RFC 2069 form
  std::string opaque = "";   // "" leaves it out
  // This many valid answers are still answered 401 (repeated 401s).
  int reject_valid_answers = 0;
  // Those 401s carry stale=true and a new nonce; the old nonce is then dead.
  bool stale_on_reject = false;
};

class FakeTerminal {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free loopback port
    // TLS when both are set (PEM files).
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_private_key;
    bool standard_routes = true;  // deviceInfo, time, httpHosts, AcsCfg
    // Listens on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
    // The serialNumber deviceInfo reports: the unit's own identity.
    std::string serial_number = "DS-K1T341AMF20230101AAWRF00000001";
  };

  FakeTerminal();
  explicit FakeTerminal(Options options);
  ~FakeTerminal();
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  uint16_t port() const;
  // The loopback address it listens on ("127.0.0.1" or "::1").
  std::string host() const;

  void set_auth(FakeAuth auth);
  FakeAuth auth() const;

  // Adds a route for `method` ("*" for any) and every path that begins with
  // `path_prefix`. A later route takes precedence over an earlier one.
  void on(std::string method, std::string path_prefix, FakeHandler handler);
  // Runs `hook` on each authenticated request before it is answered, while
  // the desk waits for the reply: what the desk does meanwhile.
  void before_answering(std::function<void(const FakeRequest&)> hook);
  // Replies for exactly this method and path, in order; the last repeats.
  void script(std::string method, std::string path, std::vector<FakeReply> replies);
  // Scripts a terminal that only takes member pushes: every push accepted,
  // no person found by a search, no new events.
  void script_push_target();

  // The UserInfo objects of the authenticated member pushes, in order.
  std::vector<nlohmann::json> pushed_users() const;

  // Every request received (authenticated or not), in arrival order.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests arrived; false after `limit`.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const;

  // The last body written to AcsCfg (the standard routes keep it).
  std::string acs_cfg() const;
  void set_acs_cfg(std::string body);

  // Closes the listener and every open connection; later connects are refused.
  void stop();

  struct Impl;  // defined with the server code

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key written as PEM files into `dir`
// (distinct names per call); `common_name` goes into the subject.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
  std::string certificate_pem;
};
TestCertificate make_self_signed_certificate(const std::filesystem::path& dir, std::string_view common_name);

// A loopback TCP port on which nothing listens right now.
uint16_t unused_loopback_port();

}  // namespace palvex::testing
