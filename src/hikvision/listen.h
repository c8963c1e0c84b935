// The HTTP event listener that terminals post their event notifications to:
// one request per connection, answered with the RemoteCheck acknowledgement
// once its events are stored durably (in the event inbox).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "util/result.h"

namespace palvex::hikvision {

// The port registered on every terminal as the desk's event host.
inline constexpr uint16_t kEventListenerPort = 18787;

// What connections may cost the desk. The listener faces the whole local
// network, so every peer is bounded in size, time and number, and the
// saved terminals keep capacity that no other host can take.
struct ListenerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  // Terminals send a JSON part and a picture of about 100 KB.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Per receive and per send.
  std::chrono::milliseconds io_timeout{3000};
  // A body framed by neither Content-Length nor chunked coding, and not yet
  // whole, ends when no byte came for this long: a terminal that sends its
  // request in two writes sends them back to back.
  std::chrono::milliseconds quiet_gap{300};
  // For the whole request of a terminal, however slowly its bytes trickle in.
  std::chrono::milliseconds connection_deadline{10000};
  // Connections of saved terminals served at once, in all and per address;
  // one beyond is closed at once.
  int max_connections = 64;
  int max_per_terminal_address = 48;
  // Hosts that are not saved terminals share a small pool of their own,
  // with a short deadline; their requests are answered, never recorded.
  int max_stranger_connections = 8;
  int max_per_stranger_address = 2;
  std::chrono::milliseconds stranger_deadline{2000};
  // Request bytes held in memory across all connections; a connection that
  // would go beyond is closed without an answer (the terminal sends again).
  std::size_t max_buffered_bytes = 64 * (2 * 1024 * 1024 + 64 * 1024);
  // How often the saved terminals' addresses are read and resolved again.
  std::chrono::milliseconds address_refresh{5000};
};

// Bound listening sockets and the connections they serve.
class EventListener {
 public:
  // Binds each of `hosts` (IPv4 or IPv6 literals; an IPv6 socket takes IPv6
  // only) on one port (port 0 picks a free one) with SO_REUSEADDR and a
  // backlog of 128. Every host must bind.
  static Result<EventListener> bind(const std::vector<std::string>& hosts, uint16_t port, ListenerLimits limits = {});
  static Result<EventListener> bind(const std::string& host, uint16_t port, ListenerLimits limits = {});

  uint16_t port() const;

  // Reads the saved terminals' addresses, then accepts connections, each on
  // its own thread "palvex-device-listen-conn", until stop(); then returns
  // once every connection thread has ended. The addresses are read again
  // every `address_refresh`. A failed accept waits 100 ms before the next,
  // so a lack of descriptors does not spin.
  void serve(const SharedState& state);

  // Ends serve() from another thread.
  void stop();

 private:
  struct Shared;
  explicit EventListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Body of "palvex-device-listen": listens on 0.0.0.0:18787 and [::]:18787
// for as long as the process runs; returns only when the IPv4 address
// cannot be bound (logged). Without IPv6 it listens on IPv4 alone.
void run_event_listener(SharedState state);
// The same on another port.
void run_event_listener(SharedState state, uint16_t port);

}  // namespace palvex::hikvision
