/*
 * Performs the sync layer's HTTP exchanges through libcurl, either whole in memory or as a stream
 * read piece by piece. Both ways snapshot the shared limits, let prepare_exchange check the token
 * and set up an easy handle, and collect the body through write_body, which enforces a byte cap.
 * Transport failures, refused replies and unreadable JSON become errors with a fixed sentence or
 * the service's own text, plus a technical detail. A streamed transfer advances only inside calls
 * that ask for data, and its status is settled before the caller gets the stream. The URL helpers
 * serve the token rule, logging and address building.
 */
#include "sync/service_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "logging/logging.h"
#include "util/loopback_host.h"
#include "util/text.h"
#include "util/bounded_json.h"

namespace palvex::sync {

namespace {

// The wording of kTimedOut and kUnreachable matters beyond display: means_unreachable recognises
// them by the words "timed out" and "reach", so a rewording here must keep those words or change
// that list too.
constexpr std::string_view kNotStarted = "The network request could not be started.";
constexpr std::string_view kTimedOut = "The service timed out.";
constexpr std::string_view kUnreachable = "Could not reach the service.";
constexpr std::string_view kUnreadable = "The service response could not be read.";
constexpr std::string_view kRejected = "The service rejected the token.";
constexpr std::string_view kUnexpected = "The service returned an unexpected response.";

// Guards g_limits. Both accessors copy the whole struct under it, so a reader never sees half of
// an update.
std::mutex g_limits_mutex;
ServiceLimits g_limits;

// curl_global_init has to run before the first easy handle is made; call_once makes threads that
// arrive together wait until that one run is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Counts and collects one reply's body. The string is borrowed, so it must outlive the transfer
// and stay at the same address.
struct BodySink {
  std::string* body;
  size_t cap;
  bool over_cap = false;
  size_t total = 0;  // bytes received, also those a streamed reply handed on
};

// libcurl calls this for each piece of the body; returning fewer bytes than offered makes it fail
// the transfer. With a cap of 1000 and 900 bytes received, a piece of 100 is kept and one of 101
// is refused whole. The over_cap flag lets callers tell this failure from a network one.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->total + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // aborts the transfer before the excess is kept
  }
  sink->total += n;
  sink->body->append(data, n);
  return n;
}

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The host part of a URL that curl can parse, lower-cased; none otherwise.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  // A string_view need not end in NUL, which curl_url_set requires, hence the copy.
  const std::string text(url);
  // With no flags set curl does not guess a scheme, so a bare host name without one gives no
  // result.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string scheme_text = util::ascii_lowercase(scheme);
  // Strings from curl_url_get belong to the caller; the scheme is copied and freed before the host
  // is asked for, so the early return below leaks nothing.
  curl_free(scheme);
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string host_text = util::ascii_lowercase(host);
  curl_free(host);
  return std::make_pair(std::move(scheme_text), std::move(host_text));
}

bool has_header_breaking_byte(std::string_view token) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it. A line break in a token could otherwise start a header of its own.
  return token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The detail prefers curl's message for this very transfer and falls back to the general text of
// the code when the buffer is empty.
AppError transport_error(CURLcode code, long os_errno, const char* error_buffer) {
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // A connect attempt the operating system gave up on can come back under another curl code, so
  // errno is checked as well.
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
    return app_error_with_detail(kTimedOut, std::move(detail));
  }
  return app_error_with_detail(kUnreachable, std::move(detail));
}

bool only_white_space(std::string_view text) {
  for (char c : text) {
    // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Serialises a request body; invalid UTF-8 in outside texts is replaced
// rather than thrown about.
std::optional<std::string> dump_body(const std::optional<nlohmann::json>& body) {
  // No body and a JSON null differ: the first sends nothing and adds no Content-Type, the second
  // is sent as the text null.
  if (!body) return std::nullopt;
  return body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The error of a non-2xx reply, or none for a 2xx reply.
std::optional<AppError> status_error(const HttpReply& reply) {
  // Tested first, so a 401 gives the fixed sentence whatever its body says.
  if (reply.status == 401) return new_app_error(kRejected, "HTTP 401");
  if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
  std::string detail = "HTTP " + std::to_string(reply.status);
  // A 409 with the body {"error":"Already closed"} gives "Already closed" as the message and "HTTP
  // 409" as the detail. A body that is not an object with a string under "error" falls through to
  // the general sentence. Redirects end here too, since they are not followed.
  const std::optional<nlohmann::json> parsed = util::parse_bounded_json(reply.body);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) {
      return app_error_with_detail(it->get<std::string>(), std::move(detail));
    }
  }
  return app_error_with_detail(kUnexpected, std::move(detail));
}

}  // namespace

// Returns a copy. An exchange takes one at its start, so a later change of the limits does not
// touch exchanges already under way.
ServiceLimits service_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_service_limits(const ServiceLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

// Decides whether a bearer token may travel to this URL: https to any host, plain http to a
// loopback host only. prepare_exchange applies it to each request that carries a token.
Status check_token_url(std::string_view url) {
  const auto parts = scheme_and_host(util::trim_unicode(url));
  if (!parts) return new_app_error("The service URL is not a valid address.");
  const auto& [scheme, host] = *parts;
  if (scheme == "https") return ok_status();
  if (scheme == "http" && util::is_loopback_host(host)) return ok_status();
  return new_app_error(
      "The service URL must use https; plain http is allowed only for this computer (127.0.0.1, ::1, localhost).");
}

// Drops what may carry credentials before a URL is logged: the query, the fragment and the user
// part. For example, user:pw@host/x?k=1 becomes host/x. It works on plain text, so a URL that curl
// cannot parse can still be logged.
std::string loggable_url(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const size_t scheme_end = url.find("://");
  const size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Without a slash after the host, find gives npos and min turns that into the end of the URL.
  const size_t authority_end = std::min(url.find('/', authority_start), url.size());
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last '@' is taken, so a password that itself holds an '@' is removed whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += authority.substr(at + 1);
  out += url.substr(authority_end);
  return out;
}

// Scheme, host and port in one comparable text. Letter case is levelled by scheme_and_host, and
// the port is always written out.
std::optional<std::string> url_origin(std::string_view url) {
  const auto parts = scheme_and_host(util::trim_unicode(url));
  if (!parts) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(util::trim_unicode(url));
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT fills in the scheme's own port when the URL names none, so an https URL
  // with :443 and one without a port give the same origin.
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::string origin = parts->first + "://" + parts->second + ":" + port;
  curl_free(port);
  return origin;
}

namespace {

// One exchange set up on its own easy handle, ready to be performed.
struct PreparedExchange {
  // libcurl keeps pointers to the header list and the error buffer, so both live beside the
  // handle. The struct is held by unique_ptr so that passing it on does not move the buffer.
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
};

// The shared transport rules of every exchange; the body goes to `sink`.
Result<std::unique_ptr<PreparedExchange>> prepare_exchange(const HttpExchange& request, BodySink& sink,
                                                           const ServiceLimits& limits) {
  logging::info(logging::kTargetSync, "api request",
                {{"method", request.method}, {"url", loggable_url(request.url)}});

  const auto parts = scheme_and_host(request.url);
  if (!parts) return new_app_error(kUnreachable, "The URL could not be parsed.");
  // Both token checks come before a handle exists, so a refused token never gets near the network.
  if (request.token) {
    if (has_header_breaking_byte(*request.token)) {
      return new_app_error(kUnreachable, "The token contains a line break or a NUL character.");
    }
    PV_RETURN_IF_ERROR(check_token_url(request.url));
  }

  init_curl_once();
  auto prepared = std::make_unique<PreparedExchange>();
  prepared->handle.reset(curl_easy_init());
  if (!prepared->handle) return new_app_error(kNotStarted, "curl_easy_init failed");
  CURL* curl = prepared->handle.get();

  std::unique_ptr<curl_slist, SlistDeleter>& headers = prepared->headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    // curl_slist_append returns the head of the list, which from the second header on is the
    // pointer already owned. Resetting without the release would free the list just extended. When
    // the append fails, the old list stays owned.
    headers.release();
    headers.reset(next);
    return true;
  };
  // An empty Expect header stops curl from announcing a larger body and waiting for a 100 reply
  // before sending it.
  bool built = add_header("Expect:");
  if (request.token) built = built && add_header("Authorization: Bearer " + *request.token);
  if (request.body) built = built && add_header("Content-Type: application/json");

  char* error_buffer = prepared->error_buffer;

  CURLcode setup = CURLE_OK;
  // Keeps the first failure; later options are still set, but their codes no longer matter.
  auto set = [&setup](CURLcode code) {
    if (setup == CURLE_OK) setup = code;
  };
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));  // "" also ignores *_proxy variables
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  // Zero or less means the request has no timeout of its own and takes the shared one.
  const auto total_timeout = request.total_timeout.count() > 0 ? request.total_timeout : limits.total_timeout;
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
  // curl does not copy the bytes given to CURLOPT_POSTFIELDS, so the request must live until its
  // transfer ends. Setting them also makes the method POST.
  if (request.body) {
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str()));
  }
  // POST with a body needs nothing more. Other combinations, such as PUT with a body or DELETE
  // without one, only replace the method name on the request line.
  if (request.method == "GET" && !request.body) {
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  } else if (request.method != "POST" || !request.body) {
    set(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (!built || setup != CURLE_OK) {
    return new_app_error(kNotStarted, built ? curl_easy_strerror(setup) : "out of memory");
  }
  return prepared;
}

// The reply's status and content type once its transfer has begun or ended.
void read_reply_head(CURL* curl, HttpReply& reply) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    // The pointer belongs to the handle, so the text is copied.
    reply.content_type = content_type;
  }
}

}  // namespace

// Succeeds for any HTTP status; turning a refusal into an error is left to status_error in the
// callers.
Result<HttpReply> http_exchange(const HttpExchange& request) {
  const ServiceLimits limits = service_limits();
  HttpReply reply;
  BodySink sink{&reply.body, request.max_body_bytes != 0 ? request.max_body_bytes : limits.max_reply_bytes};
  PV_ASSIGN_OR_RETURN(std::unique_ptr<PreparedExchange> prepared, prepare_exchange(request, sink, limits));
  CURL* curl = prepared->handle.get();
  const char* error_buffer = prepared->error_buffer;

  const CURLcode code = curl_easy_perform(curl);
  // Checked before the curl code, because the abort by write_body also shows up as a failed
  // transfer and would be reported as an unreachable service.
  if (sink.over_cap) {
    return new_app_error(kUnreadable, "The reply is larger than " + std::to_string(sink.cap) + " bytes.");
  }
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    return transport_error(code, os_errno, error_buffer);
  }
  read_reply_head(curl, reply);
  return reply;
}

// The transfer runs on a multi handle that is driven only while the reader
// asks for more, so at most what one drive delivers waits in memory.
struct StreamedReply::Transfer {
  std::unique_ptr<PreparedExchange> prepared;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
  std::string pending;
  // Points into this same object, so a Transfer must stay where it was created. The cap of 0
  // refuses every byte until service_request_stream sets the real one.
  BodySink sink{&pending, 0};
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    // The easy handle has to leave the multi handle before either is cleaned up, and the members
    // are destroyed only after this body.
    if (multi && prepared) curl_multi_remove_handle(multi.get(), prepared->handle.get());
  }

  // Drives the transfer until some body is pending or it has ended.
  void drive() {
    while (pending.empty() && !finished) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // A failure of the multi handle itself carries no transfer result, so it is recorded as a
        // receive error for failure() to report.
        finished = true;
        result = CURLE_RECV_ERROR;
        return;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
          // The last bytes and the end can arrive in the same round; pending is then filled while
          // finished is already true.
          finished = true;
          result = message->data.result;
        }
      }
      if (!pending.empty() || finished) return;
      if (running == 0) {
        finished = true;
        return;
      }
      // Sleeps until a socket is ready, 200 ms at most, instead of spinning.
      curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
    }
  }

  // Meaningful once the transfer has finished; before that, result still holds its initial
  // CURLE_OK.
  std::optional<AppError> failure() const {
    if (sink.over_cap) {
      return new_app_error(kUnreadable, "The reply is larger than " + std::to_string(sink.cap) + " bytes.");
    }
    if (result == CURLE_OK) return std::nullopt;
    long os_errno = 0;
    curl_easy_getinfo(prepared->handle.get(), CURLINFO_OS_ERRNO, &os_errno);
    return transport_error(result, os_errno, prepared->error_buffer);
  }
};

StreamedReply::StreamedReply(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here because destroying the unique_ptr needs the complete Transfer type.
StreamedReply::~StreamedReply() = default;

// Bytes that arrived before a failure are handed out first, and the next call reports the error.
// An empty string therefore means the reply ended well, and asking again gives the same answer.
Result<std::string> StreamedReply::next_chunk() {
  transfer_->drive();
  if (!transfer_->pending.empty()) {
    std::string chunk;
    chunk.swap(transfer_->pending);
    return chunk;
  }
  if (auto failure = transfer_->failure()) return std::move(*failure);
  return std::string();
}

Result<std::unique_ptr<StreamedReply>> service_request_stream(std::string_view method, const std::string& url,
                                                              const std::optional<std::string>& token) {
  const ServiceLimits limits = service_limits();
  auto transfer = std::make_unique<StreamedReply::Transfer>();
  transfer->sink.cap = limits.max_streamed_reply_bytes;
  // This request ends with the function while the transfer goes on. That works because it has no
  // body, curl copies the URL, and the header list belongs to the prepared exchange.
  HttpExchange request{std::string(method), url, token, std::nullopt, 0};
  PV_ASSIGN_OR_RETURN(transfer->prepared, prepare_exchange(request, transfer->sink, limits));
  transfer->multi.reset(curl_multi_init());
  if (!transfer->multi) return new_app_error(kNotStarted, "curl_multi_init failed");
  if (curl_multi_add_handle(transfer->multi.get(), transfer->prepared->handle.get()) != CURLM_OK) {
    return new_app_error(kNotStarted, "curl_multi_add_handle failed");
  }
  // Up to the first part of the body: by then the status is known.
  transfer->drive();
  // A finished transfer is not yet an error: a short reply may have arrived whole, and it stays in
  // pending for next_chunk.
  if (transfer->finished) {
    if (auto failure = transfer->failure()) return std::move(*failure);
  }
  HttpReply head;
  read_reply_head(transfer->prepared->handle.get(), head);
  if (head.status < 200 || head.status > 299) {
    // An error reply is read whole for its text, so it gets the cap of a
    // whole reply, not the far larger one of a streamed list.
    // What arrived before the status was known counts against it too.
    BodySink& sink = transfer->sink;
    // Lowering the cap affects only bytes still to come, which is why the total is compared again
    // after the loop. If the first drive already brought more than the new cap, the loop is
    // skipped and the reply is reported as too large.
    sink.cap = std::min(sink.cap, limits.max_reply_bytes);
    while (!transfer->finished && sink.total <= sink.cap) {
      head.body += transfer->pending;
      transfer->pending.clear();
      transfer->drive();
    }
    if (sink.total > sink.cap) sink.over_cap = true;
    head.body += transfer->pending;
    if (auto failure = transfer->failure()) return std::move(*failure);
    // The range tested above is the one status_error uses, so a stream is handed out for 2xx
    // replies only.
    if (auto error = status_error(head)) return std::move(*error);
  }
  return std::unique_ptr<StreamedReply>(new StreamedReply(std::move(transfer)));
}

Result<std::string> service_request_text(std::string_view method, const std::string& url,
                                         const std::optional<std::string>& token,
                                         const std::optional<nlohmann::json>& body) {
  HttpExchange request{std::string(method), url, token, dump_body(body), 0};
  PV_ASSIGN_OR_RETURN(HttpReply reply, http_exchange(request));
  if (auto error = status_error(reply)) return std::move(*error);
  return std::move(reply.body);
}

Result<nlohmann::json> service_request(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& token,
                                       const std::optional<nlohmann::json>& body) {
  PV_ASSIGN_OR_RETURN(std::string text, service_request_text(method, url, token, body));
  // A successful reply without content, such as a 204, becomes {"success": true}, so callers get a
  // JSON value instead of a parse error.
  if (only_white_space(text)) return nlohmann::json{{"success", true}};
  std::optional<nlohmann::json> value = util::parse_bounded_json(text);
  if (!value) return new_app_error(kUnreadable, "not JSON, or nested deeper than " + std::to_string(util::kMaxJsonDepth) + " levels");
  return std::move(*value);
}

// Puts a slash between the parts whether or not the path brings its own: host/api and //v1 give
// host/api/v1. An empty path leaves the base with a slash at its end.
std::string join_url(std::string_view base, std::string_view path) {
  base = util::strip_trailing(util::trim_unicode(base), "/");
  path = util::trim_unicode(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::string normalize_palvex_base_url(std::string_view text) {
  std::string_view url = util::strip_trailing(util::trim_unicode(text), "/");
  // The slash is stripped first so that host/health/ also matches, and once more afterwards for
  // what stood before the suffix.
  url = util::strip_trailing(url, "/health");
  return std::string(util::strip_trailing(url, "/"));
}

// Works on the message text alone, so it also matches texts from elsewhere that contain one of
// these words in lower case.
bool means_unreachable(std::string_view message) {
  for (std::string_view word : {"reach", "timed out", "connection"}) {
    if (message.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace palvex::sync
