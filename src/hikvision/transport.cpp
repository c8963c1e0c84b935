/*
 * Carries one terminal request from handle set-up to a reply or a described failure.
 * build_terminal_client makes a configured handle, send_isapi performs the exchange while
 * on_header and on_body fill a ReplyBuffers on its stack, and the result is either an
 * IsapiResponse or a TransportError. send_isapi_fresh wraps this with one retry on a second client
 * and maps the last failure for the caller. An HTTP error status counts as a reply, not as a
 * failure.
 */
#include "hikvision/transport.h"

#include <cstring>

#include "logging/logging.h"
#include "util/redact.h"
#include "util/text.h"
#include "util/utf8.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kUnreachable = "Network unreachable";
// A terminal reply larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once even when several threads arrive together, so
// libcurl's global set-up is finished before the first handle built here.
void ensure_curl_global() { static CurlGlobal once; }

struct ReplyBuffers {
  std::string body;
  bool too_large = false;
  std::optional<std::string> www_authenticate;
  bool www_authenticate_seen = false;
};

// Returning fewer bytes than curl delivered makes it abort the transfer with a write error. The
// limit is tested before appending: with 16,777,000 bytes held, a chunk of 1,000 would pass
// 16,777,216 and is refused, while a body of exactly that size is accepted.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* buffers = static_cast<ReplyBuffers*>(user);
  size_t bytes = size * count;
  if (buffers->body.size() + bytes > kMaxReplyBytes) {
    buffers->too_large = true;
    return 0;
  }
  buffers->body.append(data, bytes);
  return bytes;
}

// curl calls this once per header line, line ending included. The return value must equal the
// bytes received even for ignored lines, or the transfer is aborted.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* buffers = static_cast<ReplyBuffers*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one) starts over.
    buffers->www_authenticate.reset();
    buffers->www_authenticate_seen = false;
    return bytes;
  }
  constexpr std::string_view kName = "www-authenticate:";
  if (buffers->www_authenticate_seen || line.size() < kName.size() ||
      !util::ascii_iequals(line.substr(0, kName.size()), kName)) {
    return bytes;
  }
  // Set before the value is checked, so when the first header is rejected a later one does not
  // take its place.
  buffers->www_authenticate_seen = true;
  std::string_view value = line.substr(kName.size());
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (is_visible_header_text(value)) buffers->www_authenticate = std::string(value);
  return bytes;
}

// The verb goes into the request line as it stands, so a space or line break in it would alter the
// request. "PUT" passes; "PUT /x" and an empty text do not, and send_isapi then uses GET.
bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Owns the list until send_isapi returns, because curl keeps only the pointer to it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so `list` is replaced only on
    // success and the destructor can still free it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string content_type_of(std::string_view body) {
  return util::trim_unicode(body).starts_with('<') ? "application/xml" : "application/json";
}

}  // namespace

std::string TransportError::text() const {
  std::string out = "error sending request for url (" + url + ")";
  std::string cause = error_buffer.empty() ? std::string(curl_easy_strerror(code)) : error_buffer;
  out += ": " + cause;
  // When curl left no message, the text for this code is "Timeout was reached", which lacks "timed
  // out", so the phrase is added. "Connection timed out after 5001 milliseconds" already has it
  // and stays as it is.
  if (code == CURLE_OPERATION_TIMEDOUT && util::ascii_lowercase(cause).find("timed out") == std::string::npos) {
    out += ": operation timed out";
  }
  // On Linux, error 113 adds ": No route to host (os error 113)".
  if (os_errno != 0) {
    out += ": " + std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " + std::to_string(os_errno) +
           ")";
  }
  return out;
}

Status prepare_terminal_handle(CURL* handle, bool use_https, const std::optional<TlsPinSlot>& pin,
                               std::chrono::milliseconds connect_timeout) {
  // "" as proxy and "*" as no-proxy list: neither a configured proxy nor one
  // from the environment is used.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx reply, so the request does not move on to another
  // address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would be unsound in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (use_https) return apply_tls_pin(handle, pin);
  return ok_status();
}

// Call this before the handle is used again or cleaned up, since the system error number is read
// from its last transfer.
TransportError transport_error_from(CURL* handle, CURLcode code, std::string url, const char* error_buffer) {
  TransportError error;
  error.code = code;
  error.url = std::move(url);
  error.error_buffer = error_buffer ? error_buffer : "";
  long os_errno = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) error.os_errno = os_errno;
  return error;
}

Result<TerminalClient> build_terminal_client(bool use_https, const std::optional<TlsPinSlot>& pin,
                                             const TransportLimits& limits) {
  ensure_curl_global();
  TerminalClient client;
  client.handle_.reset(curl_easy_init());
  if (!client.handle_) return new_app_error(kUnreachable, "the HTTP client could not be created");
  client.use_https_ = use_https;
  client.pin_ = pin;
  Status prepared = prepare_terminal_handle(client.handle(), use_https, pin, limits.connect);
  // The message is replaced by the general one, and only the redacted detail of the cause is kept.
  if (!prepared.ok()) return app_error_with_detail(kUnreachable, util::redact_secrets(prepared.error().detail));
  // Set here and not in prepare_terminal_handle, because a limit on the whole transfer would cut
  // off the long-lived alert stream that shares that function.
  curl_easy_setopt(client.handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count()));
  return client;
}

SendOutcome send_isapi(TerminalClient& client, std::string_view method, const std::string& url,
                       const std::optional<std::string>& body, const std::optional<std::string>& authorization) {
  CURL* handle = client.handle();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  ReplyBuffers buffers;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffers);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &buffers);

  std::string verb = is_http_token(method) ? std::string(method) : "GET";
  if (body) {
    // The explicit size lets a body contain zero bytes. curl does not copy the body, so it must
    // outlive curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    // POSTFIELDS switches the handle to POST; this replaces only the verb, so a PUT still sends
    // its body.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // Only the headers the desk sets: curl's own Accept and Expect go.
  HeaderList headers;
  // A name with nothing after the colon tells curl to leave out its own header of that name.
  bool listed = headers.add("Accept:") && headers.add("Expect:");
  if (body) listed = listed && headers.add("Content-Type: " + content_type_of(*body));
  if (authorization) listed = listed && headers.add("Authorization: " + *authorization);
  if (!listed) {
    TransportError error;
    error.code = CURLE_OUT_OF_MEMORY;
    error.url = url;
    return error;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

  CURLcode code = curl_easy_perform(handle);
  // The error buffer and the header list end with this call while the handle lives on in the
  // client, so its pointers to them are cleared.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    // curl reports the refusal in on_body as a plain write error; the flag supplies the real
    // cause, and the system error number is cleared because the system did not fail.
    if (buffers.too_large) {
      TransportError error = transport_error_from(handle, code, url, "reply body too large");
      error.os_errno = 0;
      return error;
    }
    return transport_error_from(handle, code, url, error_buffer);
  }

  IsapiResponse response;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<uint16_t>(status);
  response.www_authenticate = std::move(buffers.www_authenticate);
  // A body that is not UTF-8 is dropped whole, while the status and the authentication header
  // still reach the caller.
  if (util::is_valid_utf8(buffers.body)) response.body = std::move(buffers.body);
  // A reply such as 401 records no pin; only a 2xx status does.
  if (client.use_https() && status >= 200 && status <= 299) record_tls_pin(handle, client.pin());
  return response;
}

Result<IsapiResponse> send_isapi_fresh(bool use_https, const std::optional<TlsPinSlot>& pin,
                                       const TransportLimits& limits, std::string_view method,
                                       const std::string& url, const std::optional<std::string>& body,
                                       const std::optional<std::string>& authorization) {
  PV_ASSIGN_OR_RETURN(TerminalClient first, build_terminal_client(use_https, pin, limits));
  SendOutcome outcome = send_isapi(first, method, url, body, authorization);
  // Any HTTP reply ends the work here, a 401 or 500 included; only a transport failure leads to
  // the second attempt.
  if (auto* response = std::get_if<IsapiResponse>(&outcome)) return std::move(*response);
  logging::warn(logging::kTargetHikvisionClient, "hikvision retrying on a new connection",
                {{"detail", util::redact_secrets(std::get<TransportError>(outcome).text())}});
  // Building again also loads the pin again, so a pin stored in the meantime applies to the second
  // attempt.
  PV_ASSIGN_OR_RETURN(TerminalClient second, build_terminal_client(use_https, pin, limits));
  outcome = send_isapi(second, method, url, body, authorization);
  if (auto* response = std::get_if<IsapiResponse>(&outcome)) return std::move(*response);
  return map_terminal_transport_error(std::get<TransportError>(outcome));
}

// DEL and bytes from 0x80 up fail. Empty text passes, so an empty WWW-Authenticate value is kept
// as an empty string and not as none.
bool is_visible_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace palvex::hikvision
