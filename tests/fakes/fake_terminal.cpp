/*
 * Runs a small HTTP/1.1 server on loopback straight on sockets and OpenSSL, handling one request
 * per connection. An acceptor thread gives each connection its own detached thread, which does the
 * TLS handshake if configured, reads the request, checks authentication, records the request, and
 * then sends the refusal or the newest matching route's reply. One mutex in Impl guards the
 * routes, authentication state, recorded requests and stopping flag. Its condition variable wakes
 * threads waiting for requests, for the stop, or for the last connection to end. The destructor
 * stops the server first, because the detached threads use Impl until their connection is
 * uncounted.
 */
#include "fakes/fake_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fakes/fake_terminal_auth.h"

namespace palvex::testing {

namespace {

// Tested before each read, so it is a soft limit: with exactly 65536 bytes buffered one more chunk
// of up to 16384 is still read.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the announced Content-Length before the rest of the body is read; exactly 16777216
// bytes still pass.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Keeps the status line complete for codes not listed: 302 goes out as "HTTP/1.1 302 Status".
    default: return "Status";
  }
}

std::string xml_ok(std::string_view url) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus version=\"2.0\" "
         "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n<requestURL>" +
         std::string(url) +
         "</requestURL>\n<statusCode>1</statusCode>\n<statusString>OK</statusString>\n"
         "<subStatusCode>ok</subStatusCode>\n</ResponseStatus>\n";
}

std::string device_info(const std::string& serial_number) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<DeviceInfo version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n"
         "<deviceName>Front Door</deviceName>\n<deviceID>1</deviceID>\n<model>DS-K1T341AMF</model>\n"
         "<serialNumber>" + serial_number + "</serialNumber>\n"
         "<macAddress>24:0f:9b:00:00:01</macAddress>\n<firmwareVersion>V3.2.30</firmwareVersion>\n"
         "<firmwareReleasedDate>build 230101</firmwareReleasedDate>\n<deviceType>ACS</deviceType>\n"
         "</DeviceInfo>\n";
}

// The AcsCfg body served until set_acs_cfg() or a PUT replaces it as a whole.
const char* kAcsCfg =
    "{\"AcsCfg\":{\"showName\":false,\"showEmployeeNo\":true,\"desensitiseName\":true,"
    "\"remoteCheckDoorEnabled\":true,\"needDeviceCheck\":true,\"offlineDevCheckOpenDoorEnabled\":false,"
    "\"userPassJudgeMode\":\"byAuthResult\",\"voicePrompt\":true,\"uploadCapPic\":true}}";

struct Route {
  std::string method;
  std::string path;
  // True for routes from script(), which match the whole path; false for those from on(), which
  // match a prefix.
  bool exact = false;
  FakeHandler handler;
};

}  // namespace

// Lowers both names before comparing. An empty optional means the header is absent; a header sent
// without a value gives an empty string instead.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

FakeReply FakeReply::xml(std::string body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = "application/xml";
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply reply = xml(std::move(body), status);
  reply.content_type = "application/json";
  return reply;
}

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply reply = xml(std::move(body), status);
  reply.content_type = "text/plain";
  return reply;
}

// Still sends a text/plain Content-Type and a Content-Length of 0.
FakeReply FakeReply::empty(int status) { return text("", status); }

// The code appears in the body alone and the HTTP status stays 200: status_code(6) answers 200
// with "Invalid Content" and, as no sub_status is given, "badParameters".
FakeReply FakeReply::status_code(int code, std::string sub_status) {
  std::string status_string = code == 1 ? "OK" : code == 4 ? "Invalid Operation" : code == 6 ? "Invalid Content"
                                                                                         : "Error";
  if (sub_status.empty()) sub_status = code == 1 ? "ok" : "badParameters";
  return json("{\"statusCode\":" + std::to_string(code) + ",\"statusString\":\"" + status_string +
              "\",\"subStatusCode\":\"" + sub_status + "\"}");
}

FakeReply FakeReply::drop() {
  FakeReply reply;
  reply.kind = Kind::Drop;
  return reply;
}

FakeReply FakeReply::stall() {
  FakeReply reply;
  reply.kind = Kind::Stall;
  return reply;
}

// For this kind serve() ignores status, content_type, headers and body; what the peer receives is
// what the writer sends.
FakeReply FakeReply::streamed(std::function<void(FakeStream&)> writer) {
  FakeReply reply;
  reply.kind = Kind::Stream;
  reply.stream = std::move(writer);
  return reply;
}

struct FakeTerminal::Impl {
  Options options;
  int listen_fd = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptor;

  // Guards the members below. It is not recursive, so handlers, hooks and stream writers must run
  // without it: they may call methods that lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  // Raised by the acceptor before the connection's thread starts and lowered at that thread's end;
  // stop() waits for 0.
  int active_connections = 0;
  // Sockets that stop() has to shut down. Each is removed under the lock just before it is closed,
  // so stop() cannot hit a descriptor number the system has since reused.
  std::set<int> open_fds;
  FakeAuth auth;
  DigestNonces nonces;
  int rejected_valid_answers = 0;
  std::vector<Route> routes;
  std::function<void(const FakeRequest&)> before_answer;
  std::vector<FakeRequest> requests;
  std::string acs_cfg = kAcsCfg;

  void accept_loop();
  void serve(int fd);
  FakeReply route(const FakeRequest& request);
  // A returned reply is final: serve() sends it and does not call route().
  std::optional<FakeReply> authenticate(FakeRequest& request);
};

namespace {

// One accepted connection, plain or TLS.
class Connection final : public FakeStream {
 public:
  // Takes ownership of ssl but not of fd, which the thread started in accept_loop() closes after
  // serve() returns.
  Connection(FakeTerminal::Impl& owner, int fd, SSL* ssl) : owner_(owner), fd_(fd), ssl_(ssl) {}
  ~Connection() override {
    if (ssl_) SSL_free(ssl_);
  }

  // Reads more bytes into `buffer`; false on end or error.
  bool read_more(std::string& buffer) {
    std::array<char, 16384> chunk;
    long got = ssl_ ? SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()))
                    : ::recv(fd_, chunk.data(), chunk.size(), 0);
    // An orderly close (0) and an error (negative) both end the reading, with no retry.
    if (got <= 0) return false;
    buffer.append(chunk.data(), static_cast<size_t>(got));
    return true;
  }

  // Loops because one send may take just part of the bytes, and looks for a stop before each piece
  // so that an endless stream ends. It locks the owner's mutex through stopping(), so the caller
  // must not hold it.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (stopping()) return false;
      long sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> lock(owner_.mutex);
    // The inner wait yields true when stopping was seen, hence the negation: a limit that simply
    // runs out returns true. Wakeups for newly recorded requests fail the predicate and the wait
    // goes on.
    return !owner_.changed.wait_for(lock, limit, [&] { return owner_.stopping; });
  }

  bool stopping() const override {
    std::lock_guard<std::mutex> lock(owner_.mutex);
    return owner_.stopping;
  }

 private:
  FakeTerminal::Impl& owner_;
  int fd_;
  SSL* ssl_;
};

// Parses the request head and reads the body; none for a malformed request.
std::optional<FakeRequest> read_request(Connection& connection) {
  std::string buffer;
  size_t head_end;
  // A read may run past the blank line, so buffer can already hold the start of the body when the
  // loop ends.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes || !connection.read_more(buffer)) return std::nullopt;
  }
  // head points into buffer, so buffer must not change from here on; further body bytes are read
  // into request.body.
  std::string_view head(buffer.data(), head_end);
  FakeRequest request;
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t first_space = request_line.find(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6-character target "/a?x=1",
  // path "/a" and query "x=1". If there is no first space, the start wraps to 0, which is harmless
  // because the next check rejects the line.
  size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  // Stays 0 without a Content-Length header, and the body is then cut to nothing.
  size_t content_length = 0;
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Must come before name is moved from. A repeated header overrides the earlier value, and
      // text that is not a number counts as 0.
      if (lower(name) == "content-length") content_length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      request.headers.emplace_back(std::move(name), std::string(value));
    }
    // After the last line next equals head.size(), so this steps past the end and stops the loop.
    pos = next + 2;
  }
  if (content_length > kMaxBodyBytes) return std::nullopt;
  request.body = buffer.substr(head_end + 4);
  while (request.body.size() < content_length) {
    // A peer that closes before sending the announced length leaves no request at all: nothing is
    // recorded or answered.
    if (!connection.read_more(request.body)) return std::nullopt;
  }
  // Drops bytes beyond the announced length, which may have arrived in the same read.
  request.body.resize(content_length);
  return request;
}

std::string response_text(const FakeReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // The length is taken from the actual body, and "Connection: close" tells the client to
  // reconnect for its next request, as serve() reads just one.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

}  // namespace

void FakeTerminal::Impl::accept_loop() {
  while (true) {
    // Blocks without the lock; stop() ends the wait by shutting the listening socket down.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_lock<std::mutex> lock(mutex);
    // Checked under the same lock that registers the connection below, so a new socket is either
    // closed here or already visible to stop().
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // An interrupted call or a peer that gave up before being accepted is no reason to stop
      // listening; other errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_fds.insert(fd);
    // Counted here and not in the new thread; otherwise stop() could see 0 before that thread had
    // started and let Impl be destroyed under it.
    ++active_connections;
    lock.unlock();
    std::thread([this, fd] {
      serve(fd);
      std::lock_guard<std::mutex> done(mutex);
      open_fds.erase(fd);
      ::close(fd);
      --active_connections;
      // Notifying while the lock is held keeps stop(), and so the destruction of Impl, from going
      // on before this call is finished with the condition variable.
      changed.notify_all();
    }).detach();
  }
}

std::optional<FakeReply> FakeTerminal::Impl::authenticate(FakeRequest& request) {
  // Held for the whole check, so parallel connections update the nonces and the rejection count
  // one at a time.
  std::lock_guard<std::mutex> lock(mutex);
  return check_fake_auth(auth, nonces, rejected_valid_answers, request);
}

// Copies the hook and handler out under the lock and runs them after releasing it. The AcsCfg
// handlers, for one, lock the same mutex and would deadlock otherwise.
FakeReply FakeTerminal::Impl::route(const FakeRequest& request) {
  FakeHandler handler;
  std::function<void(const FakeRequest&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (request.authenticated) hook = before_answer;
    // Searched from newest to oldest, so a test's route hides a standard one for the same path.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      bool method_matches = it->method == "*" || it->method == request.method;
      // The path excludes the query, so "/a?x=1" matches an exact route for "/a".
      bool path_matches = it->exact ? request.path == it->path : request.path.starts_with(it->path);
      if (method_matches && path_matches) {
        handler = it->handler;
        break;
      }
    }
  }
  // Runs after serve() has recorded the request, so the hook already finds it in requests(), and
  // it runs even if no route matches.
  if (hook) hook(request);
  if (!handler) {
    return FakeReply::xml(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>4</statusCode>"
        "<statusString>Invalid Operation</statusString><subStatusCode>notSupport</subStatusCode></ResponseStatus>",
        404);
  }
  return handler(request);
}

// Each early return leaves fd open for the calling thread to close. A failed handshake or
// malformed request ends the connection without a record.
void FakeTerminal::Impl::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  // From here on Connection frees ssl, so the returns below must not.
  Connection connection(*this, fd, ssl);
  std::optional<FakeRequest> received = read_request(connection);
  if (!received) return;
  std::optional<FakeReply> refusal = authenticate(*received);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored after the authentication check, so that the copy carries the flag pushed_users()
    // filters on, and before the reply, so a client holding its answer can rely on the record
    // being there.
    requests.push_back(*received);
    changed.notify_all();
  }
  FakeReply reply = refusal ? std::move(*refusal) : route(*received);
  switch (reply.kind) {
    case FakeReply::Kind::Reply:
      connection.write(response_text(reply));
      // Sends the TLS closing alert, so the client can tell a finished reply from a cut one. Drop
      // leaves it out.
      if (ssl) SSL_shutdown(ssl);
      return;
    case FakeReply::Kind::Drop:
      return;
    case FakeReply::Kind::Stall: {
      std::unique_lock<std::mutex> lock(mutex);
      // Wakes for the stop alone; a peer that leaves earlier is not noticed, and the connection
      // stays counted until then.
      changed.wait(lock, [&] { return stopping; });
      return;
    }
    case FakeReply::Kind::Stream:
      if (reply.stream) reply.stream(connection);
      return;
  }
}

FakeTerminal::FakeTerminal() : FakeTerminal(Options{}) {}

FakeTerminal::FakeTerminal(Options options) : impl_(std::make_unique<Impl>()) {
  // A peer that hangs up mid-reply must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->options = options;
  if (!options.tls_certificate.empty() && !options.tls_private_key.empty()) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (!impl_->tls ||
        SSL_CTX_use_certificate_file(impl_->tls, options.tls_certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, options.tls_private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake terminal: TLS certificate could not be loaded");
    }
  }
  impl_->listen_fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int reuse = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (options.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(options.port);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(options.port);
    length = sizeof *v4;
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    throw std::runtime_error(std::string("fake terminal: cannot listen: ") + std::strerror(errno));
  }
  // getsockname needs the full buffer size on entry. Reading the address back gives the port the
  // system chose when 0 was requested.
  length = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Registered before the caller can add routes, so later ones take precedence.
  if (options.standard_routes) {
    on("GET", "/ISAPI/System/deviceInfo",
       [info = device_info(options.serial_number)](const FakeRequest&) { return FakeReply::xml(info); });
    on("PUT", "/ISAPI/System/time", [](const FakeRequest& r) { return FakeReply::xml(xml_ok(r.path)); });
    on("PUT", "/ISAPI/Event/notification/httpHosts", [](const FakeRequest& r) { return FakeReply::xml(xml_ok(r.path)); });
    on("GET", "/ISAPI/AccessControl/AcsCfg", [this](const FakeRequest&) { return FakeReply::json(acs_cfg()); });
    on("PUT", "/ISAPI/AccessControl/AcsCfg", [this](const FakeRequest& r) {
      set_acs_cfg(r.body);
      return FakeReply::status_code(1);
    });
  }
  // Started last, when port and routes are in place. Clients that connect after listen() wait in
  // the backlog until then.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeTerminal::~FakeTerminal() {
  // Must precede freeing the context, as connection threads still call SSL_new on it.
  stop();
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

uint16_t FakeTerminal::port() const { return impl_->port; }

std::string FakeTerminal::host() const { return impl_->options.ipv6 ? "::1" : "127.0.0.1"; }

// Swaps the settings and restarts the rejection count and nonces under one lock, so that no check
// sees old and new state mixed.
void FakeTerminal::set_auth(FakeAuth auth) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->auth = std::move(auth);
  impl_->rejected_valid_answers = 0;
  impl_->nonces = DigestNonces{};
}

FakeAuth FakeTerminal::auth() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->auth;
}

void FakeTerminal::on(std::string method, std::string path_prefix, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), std::move(path_prefix), false, std::move(handler)});
}

// An empty function removes the hook.
void FakeTerminal::before_answering(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->before_answer = std::move(hook);
}

// Each request copies the handler, so the replies and position sit behind shared pointers and all
// copies advance together. They have their own mutex because handlers run in parallel outside
// Impl's. A refused request does not reach the handler and so uses up no reply.
void FakeTerminal::script(std::string method, std::string path, std::vector<FakeReply> replies) {
  auto queue = std::make_shared<std::pair<std::mutex, std::vector<FakeReply>>>();
  queue->second = std::move(replies);
  auto next = std::make_shared<size_t>(0);
  FakeHandler handler = [queue, next](const FakeRequest&) {
    std::lock_guard<std::mutex> lock(queue->first);
    if (queue->second.empty()) return FakeReply::empty(404);
    // With two replies the positions 0, 1, 2 and 3 give the indexes 0, 1, 1 and 1.
    size_t index = std::min(*next, queue->second.size() - 1);
    ++*next;
    return queue->second[index];
  };
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), std::move(path), true, std::move(handler)});
}

void FakeTerminal::script_push_target() {
  script("PUT", "/ISAPI/AccessControl/UserInfo/SetUp", {FakeReply::status_code(1)});
  script("POST", "/ISAPI/AccessControl/UserInfo/Search", {FakeReply::json(R"({"UserInfoSearch":{"numOfMatches":0}})")});
  script("POST", "/ISAPI/AccessControl/AcsEvent",
         {FakeReply::json(R"({"AcsEvent":{"numOfMatches":0,"totalMatches":0,"responseStatusStrg":"NO MATCH"}})")});
}

std::vector<nlohmann::json> FakeTerminal::pushed_users() const {
  std::vector<nlohmann::json> users;
  for (const FakeRequest& request : requests_to("PUT", "/ISAPI/AccessControl/UserInfo/SetUp")) {
    // A client that first gets a 401 sends the same push again, so counting the unauthenticated
    // attempt would list the user twice.
    if (!request.authenticated) continue;
    // Without exceptions a broken body parses to a discarded value, which is not an object and is
    // skipped below.
    const auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_object() && body.contains("UserInfo")) users.push_back(body["UserInfo"]);
  }
  return users;
}

std::vector<FakeRequest> FakeTerminal::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<FakeRequest> FakeTerminal::requests_to(std::string_view method, std::string_view path) const {
  std::vector<FakeRequest> matching;
  // Works on the copy from requests(), so no lock is held while comparing.
  for (auto& request : requests()) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

// Also restarts the count that wait_for_requests() compares with.
void FakeTerminal::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

// Counts what is currently recorded, so it returns at once if enough is there already. Refused
// requests count too: a 401 followed by its authenticated retry makes 2.
bool FakeTerminal::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

std::string FakeTerminal::acs_cfg() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->acs_cfg;
}

void FakeTerminal::set_acs_cfg(std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->acs_cfg = std::move(body);
}

// May be called again: later calls skip the shutdown but still wait. It must not be called from a
// handler, hook or stream writer, since it would wait for that very connection to end.
void FakeTerminal::stop() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->stopping) {
    impl_->stopping = true;
    // Shut down here but closed after the join, so the descriptor number cannot be reused while
    // the acceptor still works with it.
    if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Ends reads and writes blocked on these sockets; the notification below wakes stalled replies
    // and waiting streams.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  // The acceptor needs the mutex to see the stopping flag, so joining with it held would deadlock.
  lock.unlock();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  lock.lock();
  impl_->changed.wait(lock, [&] { return impl_->active_connections == 0; });
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    // Keeps a second stop() from closing a descriptor number that may belong to something else by
    // then.
    impl_->listen_fd = -1;
  }
}

// Binds to port 0 so the system picks a free port, reads it back and closes the socket. The port
// is not reserved, so another process may take it afterwards.
uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace palvex::testing
