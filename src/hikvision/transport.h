// The HTTP side of a terminal request on libcurl: one new easy handle per
// request, fixed time-outs, no proxy, HTTP/1.1 only, no header the desk did
// not set, and the mapping of a failed exchange to the desk's error texts.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hikvision/tls_pin.h"
#include "util/result.h"

namespace palvex::hikvision {

// Time-outs of one attempt. The defaults are the desk's; tests shorten them.
struct TransportLimits {
  std::chrono::milliseconds whole_request{12000};  // connect, send, read the reply
  std::chrono::milliseconds connect{5000};
};

// One reply of a terminal.
struct IsapiResponse {
  uint16_t status = 0;
  // The first WWW-Authenticate header, kept only when is_visible_header_text.
  std::optional<std::string> www_authenticate;
  // Empty when the body could not be read or is not UTF-8.
  std::string body;
};

// A failed connection or exchange as libcurl reported it, not yet mapped.
struct TransportError {
  CURLcode code = CURLE_OK;
  std::string url;
  std::string error_buffer;  // CURLOPT_ERRORBUFFER, may be empty
  long os_errno = 0;         // CURLINFO_OS_ERRNO, 0 when none
  // The error chain: "error sending request for url (<url>)", then ": " and
  // curl's description (with "timed out" for an expired time-out), then
  // ": <system description> (os error N)" when the system reported one.
  std::string text() const;
};

// Sets what every terminal handle shares: no proxy (none from the
// environment either), HTTP/1.1, http and https only, no redirects, the
// connect time-out, and for https the certificate pin of `pin`. Also used for
// the alert stream's long-lived handle, which sets its own idle limit.
Status prepare_terminal_handle(CURL* handle, bool use_https, const std::optional<TlsPinSlot>& pin,
                               std::chrono::milliseconds connect_timeout);

// Builds the TransportError of a failed curl_easy_perform on `handle`.
TransportError transport_error_from(CURL* handle, CURLcode code, std::string url, const char* error_buffer);

// A blocking client for one request: a fresh easy handle, dropped after use.
class TerminalClient {
 public:
  TerminalClient(TerminalClient&&) noexcept = default;
  TerminalClient& operator=(TerminalClient&&) noexcept = default;

  CURL* handle() const { return handle_.get(); }
  bool use_https() const { return use_https_; }
  const std::optional<TlsPinSlot>& pin() const { return pin_; }

 private:
  friend Result<TerminalClient> build_terminal_client(bool, const std::optional<TlsPinSlot>&,
                                                      const TransportLimits&);
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  TerminalClient() = default;
  std::unique_ptr<CURL, Cleanup> handle_;
  bool use_https_ = false;
  std::optional<TlsPinSlot> pin_;
};

// A new client; "Network unreachable" with the cause when none can be built.
Result<TerminalClient> build_terminal_client(bool use_https, const std::optional<TlsPinSlot>& pin,
                                             const TransportLimits& limits);

using SendOutcome = std::variant<IsapiResponse, TransportError>;

// Sends one request and reads the whole reply. Content-Type is XML for a body
// starting with '<' (after white space), JSON otherwise; `authorization` goes
// out as the Authorization header. A method that is not an HTTP token is sent
// as GET. A first successful https reply records the terminal's pin.
SendOutcome send_isapi(TerminalClient& client, std::string_view method, const std::string& url,
                       const std::optional<std::string>& body, const std::optional<std::string>& authorization);

// One request on a new client, resent once on another new client after a
// transport failure; a second failure comes back mapped.
Result<IsapiResponse> send_isapi_fresh(bool use_https, const std::optional<TlsPinSlot>& pin,
                                       const TransportLimits& limits, std::string_view method,
                                       const std::string& url, const std::optional<std::string>& body,
                                       const std::optional<std::string>& authorization);

// The one mapping of a failed connection or exchange: "Network unreachable"
// with the redacted error chain, or "Terminal certificate changed" when an
// https terminal no longer shows its pinned key.
AppError map_terminal_transport_error(const TransportError& error);

// True when every byte is visible ASCII or a tab: the only header values
// worth keeping from a terminal.
bool is_visible_header_text(std::string_view text);

}  // namespace palvex::hikvision
