/*
 * Sends single ISAPI requests to a terminal, answers its digest challenge and judges the reply. A
 * connection is first checked and assembled from the stored address and account, then used for the
 * request. An HTTP error status mostly comes back as a response, not as an error, so the separate
 * response check has to turn it into one. Whether an error means an offline terminal is read from
 * its wording, so changing error texts can change that answer.
 */
#include "hikvision/client.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "hikvision/device_address.h"
#include "hikvision/digest.h"
#include "logging/logging.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/bounded_json.h"
#include "util/json_field.h"

namespace palvex::hikvision {

namespace {

constexpr size_t kSummaryCharacters = 280;

bool offers_digest(const IsapiResponse& response) {
  return response.www_authenticate &&
         util::ascii_lowercase(*response.www_authenticate).find("digest") != std::string::npos;
}

// The statusCode at `pointer` when it is an integer that fits 64 signed bits.
std::optional<int64_t> integer_status_code(const nlohmann::json& document, const char* pointer) {
  // The JSON library reports bad pointers and failed lookups by exception; here they simply mean
  // that no code was found.
  try {
    nlohmann::json::json_pointer at(pointer);
    if (!document.contains(at)) return std::nullopt;
    return util::json_int64(document.at(at));
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

Status check_device_username(std::string_view username) {
  // Control bytes are refused because the name goes into the authorization header, where a line
  // break would end the line. Bytes from 0x80 up pass, so UTF-8 names are accepted. The ends are
  // trimmed first because device_connection stores the trimmed name.
  for (char c : util::trim_unicode(username)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return new_app_error("The device user name is not valid.");
  }
  return ok_status();
}

Result<DeviceConnection> device_connection(std::string_view protocol, std::string_view ip_address, int64_t port,
                                           std::string_view username, std::string_view password) {
  std::string_view address = util::trim_unicode(ip_address);
  if (address.empty()) return new_app_error("Enter the device IP address.");
  if (port < 1 || port > 65535) return new_app_error("The device port is not valid.");
  std::optional<std::string> host = url_host_of_address(address);
  if (!host) return new_app_error("The device IP address is not valid.");
  PV_RETURN_IF_ERROR(check_device_username(username));
  DeviceConnection connection;
  // Every protocol text other than "https", even an empty one, selects plain http.
  connection.use_https = util::ascii_iequals(protocol, "https");
  connection.base_url = std::string(connection.use_https ? "https" : "http") + "://" + *host + ":" + std::to_string(port);
  connection.username = std::string(util::trim_unicode(username));
  // Unlike the name, the password is not trimmed: blanks at its ends change the digest.
  connection.password = std::string(password);
  return connection;
}

// Sends at most three times: without credentials to obtain the challenge, then with an answer,
// then once more if that is refused too. The last response is returned whatever its status, so a
// wrong password shows up as a 401 response, not as an error.
Result<IsapiResponse> isapi_request(const DeviceConnection& connection, std::string_view method,
                                    std::string_view path, const std::optional<std::string>& body) {
  PV_ASSIGN_OR_RETURN(TerminalClient client,
                      build_terminal_client(connection.use_https, connection.tls_pin, connection.limits));
  std::string url = connection.base_url + std::string(path);
  logging::info(logging::kTargetHikvisionClient, "hikvision request",
                {{"method", method}, {"path", path}, {"host", connection.base_url}});

  SendOutcome first = send_isapi(client, method, url, body, std::nullopt);
  if (auto* failure = std::get_if<TransportError>(&first)) return map_terminal_transport_error(*failure);
  IsapiResponse response = std::move(std::get<IsapiResponse>(first));
  if (response.status != 401) return response;
  if (!offers_digest(response)) {
    return new_app_error("Invalid ISAPI response", "The terminal did not offer digest authentication.");
  }

  const std::string challenge = *response.www_authenticate;
  auto send_answered = [&](std::string_view answered) -> Result<IsapiResponse> {
    // The digest covers the request target, so it is given the path and not the full URL.
    PV_ASSIGN_OR_RETURN(std::string authorization, compute_digest_header(method, path, body, answered,
                                                                         connection.username, connection.password));
    return send_isapi_fresh(connection.use_https, connection.tls_pin, connection.limits, method, url, body,
                            authorization);
  };

  PV_ASSIGN_OR_RETURN(IsapiResponse second, send_answered(challenge));
  if (second.status != 401) return second;
  // A second 401 is answered from the first challenge, unless it says our
  // nonce went stale: then only its new challenge can succeed.
  std::string_view next = challenge;
  if (offers_digest(second)) {
    auto renewed = parse_digest_challenge(*second.www_authenticate);
    // The view points into second or challenge, which both outlive the last send. A new challenge
    // that does not parse leaves the first one in use.
    if (renewed.ok() && renewed->stale) next = *second.www_authenticate;
  }
  return send_answered(next);
}

// A 2xx status alone is not enough, since the body can still report a failure. An integer code in
// a JSON object decides at once, the top-level one before the nested one; all other bodies fall
// through to the text search.
bool isapi_status_ok(const IsapiResponse& response) {
  if (response.status < 200 || response.status > 299) return false;
  const std::optional<nlohmann::json> document = util::parse_bounded_json(response.body);
  if (document && document->is_object()) {
    if (auto code = integer_status_code(*document, "/statusCode")) return *code == 1;
    if (auto code = integer_status_code(*document, "/ResponseStatus/statusCode")) return *code == 1;
  }
  std::string lowered = util::ascii_lowercase(response.body);
  if (lowered.find("<statuscode>1</statuscode>") != std::string::npos) return true;
  if (lowered.find("<statusstring>ok</statusstring>") != std::string::npos) return true;
  // Neither success text was found, so a statusCode element that is present holds something else,
  // such as 4, and means failure. A body without one, for example an empty 200 reply, counts as
  // success.
  return lowered.find("<statuscode>") == std::string::npos;
}

std::string summarize_body(std::string_view body) {
  // Redaction comes before the cut, because a secret shortened by the cut might no longer be
  // recognized.
  std::string redacted = util::redact_secrets(body);
  std::string collapsed;
  size_t pos = 0;
  while (auto word = util::next_whitespace_word(redacted, pos)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed.append(*word);
  }
  size_t characters = 0;
  for (size_t i = 0; i < collapsed.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the limit is in characters and the cut falls in
    // front of a whole one: 280 two-byte letters keep all 560 bytes.
    if ((static_cast<unsigned char>(collapsed[i]) & 0xc0) == 0x80) continue;
    if (characters == kSummaryCharacters) {
      collapsed.resize(i);
      break;
    }
    ++characters;
  }
  return collapsed;
}

Status check_isapi_response(const IsapiResponse& response, std::string_view failure_message) {
  // Tested first so that refused credentials get their own message instead of failure_message.
  if (response.status == 401) return new_app_error("Authentication failed", "HTTP 401");
  if (isapi_status_ok(response)) return ok_status();
  return app_error_with_detail(failure_message,
                               "HTTP " + std::to_string(response.status) + " " + summarize_body(response.body));
}

// The two word lists differ: "could not reach" counts only in the message, "connection refused"
// only in the detail. Both texts are lowercased, so the words listed must be lower case.
bool is_offline_error(const AppError& error) {
  std::string message = util::ascii_lowercase(error.message);
  std::string detail = util::ascii_lowercase(error.detail);
  for (std::string_view word : {"network unreachable", "could not reach", "timed out"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  for (std::string_view word : {"network unreachable", "connection refused", "timed out", "error sending request"}) {
    if (detail.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace palvex::hikvision
