// The HTTP event listener that terminals post their event notifications to:
// one request per connection, framed by Content-Length, answered with the
// RemoteCheck acknowledgement once its events are recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app_state.h"
#include "util/result.h"

namespace palvex::hikvision {

// The port registered on every terminal as the desk's event host.
inline constexpr uint16_t kEventListenerPort = 18787;

// What one connection may cost the desk. The listener faces the whole local
// network, so every peer is bounded in size, time and number.
struct ListenerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  // Terminals send a JSON part and a picture of about 100 KB.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Per receive and per send.
  std::chrono::milliseconds io_timeout{3000};
  // For the whole request, however slowly its bytes trickle in.
  std::chrono::milliseconds connection_deadline{10000};
  // Connections being served at once; one beyond is closed at once.
  int max_connections = 64;
};

// A bound listening socket and the connections it serves.
class EventListener {
 public:
  // Binds `host`:`port` (port 0 picks a free one) with SO_REUSEADDR and a
  // backlog of 128.
  static Result<EventListener> bind(const std::string& host, uint16_t port, ListenerLimits limits = {});

  uint16_t port() const;

  // Accepts connections, each on its own thread "palvex-device-listen-conn",
  // until stop(); then returns once every connection thread has ended. A
  // failed accept waits 100 ms before the next, so a lack of descriptors
  // does not spin.
  void serve(const SharedState& state);

  // Ends serve() from another thread.
  void stop();

 private:
  struct Shared;
  explicit EventListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Body of "palvex-device-listen": listens on 0.0.0.0:18787 for as long as
// the process runs; returns only when the address cannot be bound (logged).
void run_event_listener(SharedState state);
// The same on another port.
void run_event_listener(SharedState state, uint16_t port);

// Serves one accepted connection: reads the request, records the events of
// an active terminal, answers, and closes the socket.
void handle_listener_connection(const SharedState& state, int socket_fd, const ListenerLimits& limits = {});

}  // namespace palvex::hikvision
