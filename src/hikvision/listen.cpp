#include "hikvision/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "hikvision/handle_event.h"
#include "hikvision/listen_request.h"
#include "logging/logging.h"
#include "util/thread.h"

namespace palvex::hikvision {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

std::optional<std::string> peer_address_of(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A socket without time-outs is still bounded by the poll below.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

enum class ReadEnd { Request, Refused };

// Reads until the framing is complete, the peer stops sending, a receive
// times out or the deadline passes; what arrived by then is the request.
ReadEnd read_request(int fd, const ListenerLimits& limits, RequestFraming& framing) {
  const Clock::time_point deadline = Clock::now() + limits.connection_deadline;
  char chunk[kReceiveChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::Request;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(std::min(left, limits.io_timeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::Request;
    const ssize_t received = recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return ReadEnd::Request;
    switch (framing.add(std::string_view(chunk, static_cast<std::size_t>(received)))) {
      case FramingState::NeedMore: break;
      case FramingState::Complete: return ReadEnd::Request;
      case FramingState::TooLarge:
      case FramingState::BadLength: return ReadEnd::Refused;
    }
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hung up must not raise SIGPIPE in the desk.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool is_active_terminal_address(const SharedState& state, const std::string& address) {
  auto conn = state->db_conn.lock();
  Result<int64_t> found =
      conn->query_int64("SELECT 1 FROM devices WHERE is_active = 1 AND ip_address = ?1 LIMIT 1", address);
  return found.ok();
}

void serve_request(const SharedState& state, int fd, const ListenerLimits& limits) {
  set_io_timeouts(fd, limits.io_timeout);
  RequestFraming framing(limits.max_header_bytes, limits.max_body_bytes);
  if (read_request(fd, limits, framing) == ReadEnd::Refused) return;

  const std::string body = request_body_text(framing.bytes());
  const std::optional<std::string> peer = peer_address_of(fd);
  const std::vector<std::string_view> objects = pick_event_objects(body);
  logging::info(logging::kTargetHikvisionListen, "device listen request",
                {{"peer", peer.value_or("none")}, {"bytes", framing.bytes().size()}, {"chunks", objects.size()}});

  if (peer && is_active_terminal_address(state, *peer)) {
    const EventSender sender = EventSender::listener(*peer);
    for (std::string_view object : objects) {
      Status handled = handle_access_event(state, sender, object);
      if (!handled.ok()) {
        logging::warn(logging::kTargetHikvisionListen, "device listen event failed",
                      {{"message", handled.error().message}, {"detail", handled.error().detail}});
      }
    }
  }

  // Sent only now: the terminal's acknowledgement means the events are stored.
  const std::optional<int64_t> serial = acknowledgement_serial(objects);
  if (serial) logging::info(logging::kTargetHikvisionListen, "device screen fallback RemoteCheck reply", {{"serial", *serial}});
  send_all(fd, listener_response(serial));
}

}  // namespace

struct EventListener::Shared {
  int fd = -1;
  uint16_t port = 0;
  ListenerLimits limits;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;  // connection threads running

  ~Shared() {
    if (fd >= 0) close(fd);
  }
};

void handle_listener_connection(const SharedState& state, int socket_fd, const ListenerLimits& limits) {
  serve_request(state, socket_fd, limits);
  close(socket_fd);
}

Result<EventListener> EventListener::bind(const std::string& host, uint16_t port, ListenerLimits limits) {
  const std::string address = host + ":" + std::to_string(port);
  auto shared = std::make_shared<Shared>();
  shared->limits = limits;
  shared->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (shared->fd < 0) return new_app_error("The event listener could not be started.", std::strerror(errno));
  const int reuse = 1;
  setsockopt(shared->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) {
    return new_app_error("The event listener could not be started.", "not an IPv4 address: " + host);
  }
  if (::bind(shared->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(shared->fd, 128) != 0) {
    return new_app_error("The event listener could not be started.", address + ": " + std::strerror(errno));
  }
  socklen_t length = sizeof local;
  getsockname(shared->fd, reinterpret_cast<sockaddr*>(&local), &length);
  shared->port = ntohs(local.sin_port);
  return EventListener(std::move(shared));
}

uint16_t EventListener::port() const { return shared_->port; }

void EventListener::stop() {
  shared_->stopping = true;
  // Wakes the blocked accept.
  shutdown(shared_->fd, SHUT_RDWR);
}

void EventListener::serve(const SharedState& state) {
  std::shared_ptr<Shared> shared = shared_;
  while (!shared->stopping) {
    const int fd = accept4(shared->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || shared->stopping) continue;
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->active >= shared->limits.max_connections) {
        close(fd);
        continue;
      }
      ++shared->active;
    }
    auto finished = [shared] {
      std::lock_guard<std::mutex> lock(shared->mutex);
      --shared->active;
      shared->idle.notify_all();
    };
    const bool started = util::spawn_named_thread("palvex-device-listen-conn", [state, shared, fd, finished] {
      struct Done {
        decltype(finished) report;
        ~Done() { report(); }
      } done{finished};
      handle_listener_connection(state, fd, shared->limits);
    });
    if (!started) {
      close(fd);
      finished();
    }
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->idle.wait(lock, [&] { return shared->active == 0; });
}

void run_event_listener(SharedState state, uint16_t port) {
  const std::string bind_address = "0.0.0.0:" + std::to_string(port);
  Result<EventListener> listener = EventListener::bind("0.0.0.0", port);
  if (!listener.ok()) {
    logging::warn(logging::kTargetHikvisionListen, "device event listener could not bind", {{"bind", bind_address}});
    return;
  }
  logging::info(logging::kTargetHikvisionListen, "listening for Hikvision access events", {{"bind", bind_address}});
  listener->serve(state);
}

void run_event_listener(SharedState state) { run_event_listener(std::move(state), kEventListenerPort); }

}  // namespace palvex::hikvision
