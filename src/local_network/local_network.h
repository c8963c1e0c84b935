// The Local Network permission flow. Linux has no such permission and no
// settings pane for it, so both operations keep their once-per-run rules and
// their callers but only leave a debug line; nothing is sent on the network.
#pragma once

#include "util/result.h"

namespace palvex::local_network {

// The first call in a run logs that no permission is needed; later calls
// return at once.
void request_local_network_permission();

// Would open the system's Local Network settings; logs a debug line.
void open_local_network_pane();

// A UDP socket bound to 0.0.0.0 with a port chosen by the system; closed
// when the value goes.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The socket, or the system's error text as detail.
Result<UdpSocket> bind_any_udp();

}  // namespace palvex::local_network
