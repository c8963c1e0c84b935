// The one client through which the desk talks to a Hikvision terminal over
// ISAPI: the connection built from a terminal's address and credentials, one
// request with HTTP Digest authentication, the shared reply record, the
// success rule, and the test for an unreachable terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hikvision/tls_pin.h"
#include "hikvision/transport.h"
#include "util/result.h"

namespace palvex::hikvision {

// Everything one terminal request needs; owned by the caller for one
// operation. The password lives in memory only.
struct DeviceConnection {
  std::string base_url;  // "http://10.0.0.5:80", "https://[fe80::2]:443"; no trailing '/'
  std::string username;  // trimmed
  std::string password;  // exactly as given
  bool use_https = false;
  // Whose certificate pin an https exchange checks and records. Absent for a
  // terminal that is not saved yet: its certificate is then taken as seen.
  std::optional<TlsPinSlot> tls_pin;
  // Time-outs of every attempt; tests shorten them.
  TransportLimits limits;
};

// "The device user name is not valid." for a user name (trimmed) holding a
// control character: it goes into the Authorization header, where a line
// break would start a header of the name's choosing. Saving a terminal
// checks it too.
Status check_device_username(std::string_view username);

// Checks the address (an IPv4 literal, an IPv6 literal or a host name), the
// port (1..65535) and the user name, and builds the connection. The scheme is
// https only for a protocol equal to "https" ignoring ASCII case.
Result<DeviceConnection> device_connection(std::string_view protocol, std::string_view ip_address, int64_t port,
                                           std::string_view username, std::string_view password);

// One request on a new connection, with Digest authentication when the
// terminal asks for it. Any HTTP status comes back as a reply; only transport
// failures and Digest failures are errors. `path` begins with '/' and may
// carry a query.
Result<IsapiResponse> isapi_request(const DeviceConnection& connection, std::string_view method,
                                    std::string_view path, const std::optional<std::string>& body);

// The success rule of every terminal write: a 2xx status whose body carries
// no failing ISAPI status code.
bool isapi_status_ok(const IsapiResponse& response);

// The body excerpt for error details and logs: secrets redacted, white space
// collapsed, at most 280 characters.
std::string summarize_body(std::string_view body);

// 401 -> "Authentication failed"; a reply that passes isapi_status_ok ->
// success; otherwise `failure_message` with "HTTP <status> <summary>".
Status check_isapi_response(const IsapiResponse& response, std::string_view failure_message);

// Whether a failure means the terminal (or the network) could not be reached.
bool is_offline_error(const AppError& error);

}  // namespace palvex::hikvision
