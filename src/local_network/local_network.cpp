/*
 * Logs a debug line for each permission operation and hands out UDP sockets through a move-only
 * owner, so a descriptor has one owner that closes it.
 */
#include "local_network/local_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "logging/logging.h"

namespace palvex::local_network {

namespace {

std::atomic<bool> g_permission_requested{false};

}  // namespace

void request_local_network_permission() {
  // exchange sets the flag and returns its old value in one step, so of several threads calling at
  // once only one logs.
  if (g_permission_requested.exchange(true)) return;
  logging::debug(logging::kTargetLocalNetwork, "local network permission is not needed on this platform");
}

void open_local_network_pane() {
  logging::debug(logging::kTargetLocalNetwork, "no local network settings to open on this platform");
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // -1 marks other as empty; otherwise both objects would close the same descriptor.
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UdpSocket> bind_any_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return new_app_error("Network unreachable", std::strerror(errno));
  UdpSocket socket(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // The socket object already owns fd, so a failed bind closes it on return, after the error text
  // has been taken from errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return new_app_error("Network unreachable", std::strerror(errno));
  }
  return socket;
}

}  // namespace palvex::local_network
