// Every exchange with the member service and the attendance cloud: one
// blocking JSON request per call, a fresh connection each time, and a fixed
// set of user-readable failure messages that the sync steps classify by text
// ("rejected" = refused token; "reach", "timed out", "connection" = not
// reachable). Also the small URL helpers used to build request addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/cloud_url.h"
#include "util/result.h"
#include "util/text.h"

namespace palvex::sync {

// Transport limits of every exchange. Process-wide so that tests and
// benchmarks can shorten the time-outs of requests made deep inside a cycle.
struct ServiceLimits {
  std::chrono::milliseconds total_timeout{20'000};
  std::chrono::milliseconds connect_timeout{6'000};
  // A reply body larger than this fails instead of growing without bound.
  size_t max_reply_bytes = 32u * 1024u * 1024u;
  // The same for a reply read as it streams (the member list), which is
  // never held whole.
  size_t max_streamed_reply_bytes = 1024u * 1024u * 1024u;
};
ServiceLimits service_limits();
void set_service_limits(const ServiceLimits& limits);

// One HTTP exchange under the shared transport rules: no proxy (also none
// from the environment), TLS verification on, redirects never followed, http
// and https only. The body is capped while it streams; a body that stops
// short (time-out, reset, length mismatch) is a transport failure.
struct HttpExchange {
  std::string method;                 // "GET", "POST"
  std::string url;
  std::optional<std::string> token;   // sent as "Authorization: Bearer <token>"
  std::optional<std::string> body;    // sent with Content-Type application/json
  size_t max_body_bytes = 0;          // 0: service_limits().max_reply_bytes
  std::chrono::milliseconds total_timeout{0};  // 0: service_limits().total_timeout
};
struct HttpReply {
  long status = 0;
  std::string body;
  std::string content_type;           // as sent by the server, may be empty
};
// Fails with "Could not reach the service." / "The service timed out." (client
// text as detail), "The network request could not be started.", "The service
// response could not be read." (body over its cap), or the https rule below.
// Any status code is a success here.
Result<HttpReply> http_exchange(const HttpExchange& request);

// The JSON request of the sync steps, commands and setup import: status 401,
// other non-2xx statuses and unreadable bodies become their fixed messages;
// an empty 2xx body is {"success": true}.
Result<nlohmann::json> service_request(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& token,
                                       const std::optional<nlohmann::json>& body);

// A 2xx reply body read as it arrives, so that a reply larger than memory
// should hold is never held whole. The transport rules, time-outs and the
// cut-off rule are those of http_exchange; the body is capped at
// max_streamed_reply_bytes.
class StreamedReply {
 public:
  struct Transfer;
  explicit StreamedReply(std::unique_ptr<Transfer> transfer);
  ~StreamedReply();
  StreamedReply(const StreamedReply&) = delete;
  StreamedReply& operator=(const StreamedReply&) = delete;

  // The next part of the body, waiting for it to arrive; an empty text at
  // the end. A transfer that fails or stops short is the failure
  // http_exchange would give.
  Result<std::string> next_chunk();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Sends a request without a body and waits for the start of the reply; a
// non-2xx reply fails with the messages of service_request.
Result<std::unique_ptr<StreamedReply>> service_request_stream(std::string_view method, const std::string& url,
                                                              const std::optional<std::string>& token);

// As service_request, but hands back the raw 2xx body text (possibly empty)
// for callers that read replies with their own strict reader.
Result<std::string> service_request_text(std::string_view method, const std::string& url,
                                         const std::optional<std::string>& token,
                                         const std::optional<nlohmann::json>& body);

// Bearer tokens travel only over https; plain http is allowed only towards
// this computer (127.0.0.0/8, ::1, localhost). Checks a base URL before it is
// saved or used with a token; the error names the rule.
Status check_token_url(std::string_view url);

// The URL as it may appear in a log line: without user:password@ and
// without query or fragment.
std::string loggable_url(std::string_view url);

// "scheme://host:port" of a URL, lower-cased and with the scheme's default
// port filled in; none when it does not parse. Two addresses with the same
// origin reach the same service.
std::optional<std::string> url_origin(std::string_view url);

// base + "/" + path with blanks trimmed from both, trailing '/' removed from
// the base and leading '/' from the path.
std::string join_url(std::string_view base, std::string_view path);
// Member-service base URL: blanks, trailing '/', and trailing "/health" removed.
std::string normalize_palvex_base_url(std::string_view text);
// Attendance-cloud base URL (blanks, trailing '/', "/api/v1/health" and
// "/health" removed); shared with the database's settings migrations.
using util::normalize_cloud_url;
// Query-value encoding (unreserved ASCII kept, every other byte as %XX);
// shared with the terminal event references.
using util::percent_encode;

// True when a failure message of this file says the service could not be
// reached ("reach", "timed out" or "connection" in it), as opposed to a
// refusal or a bad reply.
bool means_unreachable(std::string_view message);

}  // namespace palvex::sync
