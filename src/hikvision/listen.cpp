#include "hikvision/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "hikvision/handle_event.h"
#include "hikvision/listen_request.h"
#include "hikvision/terminal_addresses.h"
#include "logging/logging.h"
#include "util/thread.h"

namespace palvex::hikvision {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// 2500 ms becomes 2 s and 500000 us. The send time-out is what bounds send_all, which has no poll
// of its own.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A socket without time-outs is still bounded by the poll below.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Loops because send may take only part of the bytes. A time-out or a peer that is gone ends it
// silently; events already stored stay stored.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hung up must not raise SIGPIPE in the desk.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Request bytes held by all connections together.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // Reserves `bytes` in full or not at all. A failed exchange reloads `used` with the current
  // total, so the limit is checked again against what other threads took meanwhile.
  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (used + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(std::size_t bytes) { used_ -= bytes; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One connection's share of the budget, given back when it ends.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.give(held_); }
  // Grows the share to `bytes`; false when the budget has no room.
  bool cover(std::size_t bytes) {
    // The share only grows: with 20000 bytes held, cover(50000) takes 30000 more, and a later
    // cover(40000) changes nothing. On refusal held_ stays as it was, so the destructor gives back
    // exactly what was taken.
    if (bytes <= held_) return true;
    if (!budget_.take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  ByteBudget& budget_;
  std::size_t held_ = 0;
};

// Request means: work with what arrived, even if it is incomplete. Refused means: close without an
// answer.
enum class ReadEnd { Request, Refused };

// Reads until the framing is complete, the peer stops sending, a receive
// times out (a body without framing: the quiet gap passes) or the deadline
// passes; what arrived by then is the request.
ReadEnd read_request(int fd, const ListenerLimits& limits, std::chrono::milliseconds deadline_after,
                     RequestFraming& framing, BudgetShare& share) {
  const Clock::time_point deadline = Clock::now() + deadline_after;
  char chunk[kReceiveChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::Request;
    const std::chrono::milliseconds wait = framing.awaits_close() ? limits.quiet_gap : limits.io_timeout;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(std::min(left, wait).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::Request;
    const ssize_t received = recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return ReadEnd::Request;
    const FramingState state = framing.add(std::string_view(chunk, static_cast<std::size_t>(received)));
    if (!share.cover(framing.held_bytes())) return ReadEnd::Refused;
    switch (state) {
      case FramingState::NeedMore: break;
      case FramingState::Complete: return ReadEnd::Request;
      case FramingState::TooLarge:
      case FramingState::BadLength: return ReadEnd::Refused;
    }
  }
}

// The accepted connection as the listener classified it.
struct Accepted {
  // Copies of Accepted share this descriptor and do not close it. The accept loop closes it until
  // a connection thread has started; from then on that thread does.
  int fd = -1;
  Peer peer;
  std::optional<int64_t> device_id;  // a saved terminal's address
};

void serve_request(const SharedState& state, const Accepted& conn, const ListenerLimits& limits,
                   ByteBudget& budget) {
  const bool terminal = conn.device_id.has_value();
  const std::chrono::milliseconds deadline = terminal ? limits.connection_deadline : limits.stranger_deadline;
  set_io_timeouts(conn.fd, std::min(limits.io_timeout, deadline));
  // Declared before `framing`, so destroyed after it: the buffers are freed first, and only then
  // is their room given to other connections.
  BudgetShare share(budget);
  RequestFraming framing(limits.max_header_bytes, limits.max_body_bytes);
  if (read_request(conn.fd, limits, deadline, framing, share) == ReadEnd::Refused) return;
  // Must precede json_texts(), which would otherwise miss a last multipart part without its
  // closing boundary. From here on `framing` must not change, because `objects` holds views into
  // its buffers.
  framing.finish();

  std::vector<std::string_view> objects;
  for (std::string_view text : framing.json_texts()) {
    for (std::string_view object : pick_event_objects(text)) objects.push_back(object);
  }
  RequestEvents events = read_request_events(objects);
  logging::info(logging::kTargetHikvisionListen, "device listen request",
                {{"peer", conn.peer.text}, {"bytes", framing.received()}, {"chunks", objects.size()}});
  if (events.dropped > 0) {
    logging::warn(logging::kTargetHikvisionListen, "device listen events dropped",
                  {{"peer", conn.peer.text},
                   {"kept", objects.size() - events.dropped},
                   {"dropped", events.dropped}});
  }

  std::optional<int64_t> device_id = conn.device_id;
  if (!device_id && !events.to_record.empty()) {
    // A terminal saved since the addresses were last read: the pool of
    // strangers served it, its events count all the same.
    auto db = state->db_conn.lock();
    // Among several active rows with this address the lowest id wins. The database lock ends with
    // the enclosing block, before take_in_pushed_events runs.
    Result<int64_t> found =
        db->query_int64("SELECT id FROM devices WHERE is_active = 1 AND ip_address = ?1 ORDER BY id LIMIT 1",
                        conn.peer.text);
    if (found.ok()) device_id = *found;
  }
  if (device_id && !events.to_record.empty()) {
    Status stored = take_in_pushed_events(state, EventChannel::Listener, *device_id, std::move(events.to_record));
    if (!stored.ok()) {
      // Not stored: no acknowledgement, so the terminal sends the event again.
      logging::warn(logging::kTargetHikvisionListen, "device listen event failed",
                    {{"message", stored.error().message}, {"detail", stored.error().detail}});
      send_all(conn.fd, listener_unavailable_response());
      return;
    }
  }

  // Sent only now: the terminal's acknowledgement means the events are stored.
  if (events.ack_serial) {
    logging::info(logging::kTargetHikvisionListen, "device screen fallback RemoteCheck reply",
                  {{"serial", *events.ack_serial}});
  }
  send_all(conn.fd, listener_response(events.ack_serial));
}

}  // namespace

// Held by shared_ptr from the listener, serve(), the refresher and each connection thread, so
// sockets, mutex and counters last until the final one of them lets go.
struct EventListener::Shared {
  std::vector<int> fds;
  int wake_fd = -1;  // written by stop()
  uint16_t port = 0;
  ListenerLimits limits;
  ByteBudget budget;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards what follows
  std::condition_variable idle;
  std::shared_ptr<const TerminalAddresses> terminals = std::make_shared<TerminalAddresses>();
  int terminal_connections = 0;
  int stranger_connections = 0;
  std::map<PeerKey, int> per_address;

  explicit Shared(const ListenerLimits& limits) : limits(limits), budget(limits.max_buffered_bytes) {}
  ~Shared() {
    for (int fd : fds) close(fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Takes a place for the connection, or refuses it.
  bool admit(const Accepted& conn) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool terminal = conn.device_id.has_value();
    int& pool = terminal ? terminal_connections : stranger_connections;
    const int pool_cap = terminal ? limits.max_connections : limits.max_stranger_connections;
    const int address_cap = terminal ? limits.max_per_terminal_address : limits.max_per_stranger_address;
    // operator[] adds a zero entry for a new address; a refusal removes it again, so refused peers
    // do not make the map grow.
    int& at_address = per_address[conn.peer.key];
    // Both caps need room. With the default limits, a 49th connection from one terminal address is
    // refused though the pool of 64 has places left, and so is a stranger's third.
    if (pool >= pool_cap || at_address >= address_cap) {
      if (at_address == 0) per_address.erase(conn.peer.key);
      return false;
    }
    ++pool;
    ++at_address;
    return true;
  }

  // Picks the pool by the device_id the connection was admitted with, not by a new look-up: a
  // refresh in between may have changed the address's standing, and the wrong counter would go
  // down.
  void release(const Accepted& conn) {
    std::lock_guard<std::mutex> lock(mutex);
    --(conn.device_id ? terminal_connections : stranger_connections);
    if (--per_address[conn.peer.key] <= 0) per_address.erase(conn.peer.key);
    idle.notify_all();
  }

  std::optional<int64_t> terminal_at(const PeerKey& key) {
    std::shared_ptr<const TerminalAddresses> book;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the pointer is copied under the mutex. The copy keeps this book alive while a refresh
      // puts another in its place.
      book = terminals;
    }
    return book->find(key);
  }

  // Reads the active terminals (briefly under the database lock) and
  // resolves their addresses outside it.
  void refresh_terminals(const SharedState& state) {
    Result<std::vector<std::pair<int64_t, std::string>>> rows = [&] {
      auto conn = state->db_conn.lock();
      return active_terminal_addresses(*conn);
    }();
    if (!rows.ok()) {
      logging::warn(logging::kTargetHikvisionListen, "terminal addresses could not be read",
                    {{"detail", rows.error().detail}});
      // The previous book stays in use, so one failed read does not turn known terminals into
      // strangers.
      return;
    }
    auto book = std::make_shared<const TerminalAddresses>(TerminalAddresses::resolve(*rows));
    std::lock_guard<std::mutex> lock(mutex);
    terminals = std::move(book);
  }
};

namespace {

// Takes IP literals only; a host name matches neither inet_pton call and is an error. The caller
// owns the returned descriptor.
Result<int> bind_one(const std::string& host, uint16_t port) {
  sockaddr_storage local{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return new_app_error("The event listener could not be started.", "not an IP address: " + host);
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return new_app_error("The event listener could not be started.", std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The IPv4 socket serves IPv4; this one only IPv6.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(fd, 128) != 0) {
    // Saved first, since close() may overwrite errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    return new_app_error("The event listener could not be started.", host + ":" + std::to_string(port) + ": " + reason);
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

std::string bind_text(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Result<EventListener> EventListener::bind(const std::vector<std::string>& hosts, uint16_t port,
                                          ListenerLimits limits) {
  auto shared = std::make_shared<Shared>(limits);
  for (const std::string& host : hosts) {
    // Every socket on the port the first one got.
    PV_ASSIGN_OR_RETURN(int fd, bind_one(host, shared->fds.empty() ? port : shared->port));
    // Kept in `shared` at once: if a later host fails, the early return destroys Shared, which
    // closes the sockets bound so far.
    shared->fds.push_back(fd);
    // With port 0 the first socket might get 40001; the remaining hosts are then bound to 40001
    // too.
    if (shared->fds.size() == 1) shared->port = bound_port(fd);
  }
  shared->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return new_app_error("The event listener could not be started.", std::strerror(errno));
  return EventListener(std::move(shared));
}

Result<EventListener> EventListener::bind(const std::string& host, uint16_t port, ListenerLimits limits) {
  return bind(std::vector<std::string>{host}, port, limits);
}

uint16_t EventListener::port() const { return shared_->port; }

// The flag is set before the wake-up, so a thread roused by it finds the flag set. Nothing reads
// the eventfd or clears the flag: the descriptor stays readable for both the accept loop and the
// refresher, and a stopped listener cannot serve again.
void EventListener::stop() {
  shared_->stopping = true;
  const uint64_t one = 1;
  (void)!write(shared_->wake_fd, &one, sizeof one);
}

void EventListener::serve(const SharedState& state) {
  std::shared_ptr<Shared> shared = shared_;
  shared->refresh_terminals(state);
  std::thread refresher([shared, state] {
    for (;;) {
      pollfd wake{shared->wake_fd, POLLIN, 0};
      // The poll is also the timer: 0 means address_refresh has passed and the book is due, while
      // a readable wake_fd ends the thread without waiting out the interval.
      if (poll(&wake, 1, static_cast<int>(shared->limits.address_refresh.count())) != 0 || shared->stopping) return;
      shared->refresh_terminals(state);
    }
  });

  std::vector<pollfd> waiting;
  for (int fd : shared->fds) waiting.push_back(pollfd{fd, POLLIN, 0});
  // Must stay last: the loop over the entries stops one short, as this one only interrupts the
  // poll.
  waiting.push_back(pollfd{shared->wake_fd, POLLIN, 0});
  while (!shared->stopping) {
    for (pollfd& entry : waiting) entry.revents = 0;
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    for (std::size_t i = 0; i + 1 < waiting.size() && !shared->stopping; ++i) {
      if (!(waiting[i].revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = accept4(waiting[i].fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN) std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      std::optional<Peer> peer = peer_of(from);
      if (!peer) {
        close(fd);
        continue;
      }
      // The sender is checked before it may take any capacity.
      const std::optional<int64_t> device_id = shared->terminal_at(peer->key);
      Accepted conn{fd, std::move(*peer), device_id};
      if (!shared->admit(conn)) {
        close(fd);
        continue;
      }
      const bool started = util::spawn_named_thread("palvex-device-listen-conn", [state, shared, conn] {
        // Cleans up however serve_request ends. The descriptor is closed before the place is
        // released, so once the counts are zero no admitted connection's socket is still open.
        struct Done {
          Shared& shared;
          const Accepted& conn;
          ~Done() {
            close(conn.fd);
            shared.release(conn);
          }
        } done{*shared, conn};
        serve_request(state, conn, shared->limits, shared->budget);
      });
      // The lambda did not run, so no Done cleans up. The place taken by admit() has to be given
      // back here, or the wait at the end of serve() would not finish.
      if (!started) {
        close(fd);
        shared->release(conn);
      }
    }
  }
  refresher.join();
  std::unique_lock<std::mutex> lock(shared->mutex);
  // Connections admitted before the stop are served to their end. The counts stand in for joining
  // their threads, of which this function keeps no handles.
  shared->idle.wait(lock, [&] { return shared->terminal_connections == 0 && shared->stranger_connections == 0; });
}

void run_event_listener(SharedState state, uint16_t port) {
  const std::string bind_address = bind_text("0.0.0.0", port);
  Result<EventListener> listener = EventListener::bind(std::vector<std::string>{"0.0.0.0", "::"}, port);
  if (!listener.ok()) {
    // Without IPv6 on this computer the listener still serves IPv4.
    listener = EventListener::bind("0.0.0.0", port);
    if (!listener.ok()) {
      logging::warn(logging::kTargetHikvisionListen, "device event listener could not bind", {{"bind", bind_address}});
      return;
    }
    logging::warn(logging::kTargetHikvisionListen, "device event listener could not bind",
                  {{"bind", bind_text("::", port)}});
  } else {
    logging::info(logging::kTargetHikvisionListen, "listening for Hikvision access events",
                  {{"bind", bind_text("::", port)}});
  }
  logging::info(logging::kTargetHikvisionListen, "listening for Hikvision access events", {{"bind", bind_address}});
  listener->serve(state);
}

void run_event_listener(SharedState state) { run_event_listener(std::move(state), kEventListenerPort); }

}  // namespace palvex::hikvision
