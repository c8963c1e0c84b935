/*
 * Opens one TCP connection from a chosen loopback address and gives tests direct control over how
 * bytes are sent, read and cut off. The descriptor is the only state: -1 means not connected, and
 * the other methods check for it, so a failed connection needs no special handling before they are
 * called. The exchange helper combines the steps by connecting, sending the pieces in turn and
 * reading until the server closes.
 */
#include "fakes/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace palvex::testing {

LoopbackClient::LoopbackClient(uint16_t port, const std::string& source) {
  const bool v6 = source.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  // Sends small pieces at once instead of letting the system hold and merge them, which the split
  // requests of exchange rely on.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = false;
  if (v6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(port);
    inet_pton(AF_INET6, "::1", &remote.sin6_addr);
    // Binding before connecting fixes the source address the server sees. The local port stays
    // zero, so the system picks a free one.
    ok = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    ok = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  if (!ok) {
    close(fd_);
    fd_ = -1;
  }
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) close(fd_);
}

// Repeats until all bytes are handed over, since one call may take only some of them.
bool LoopbackClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string LoopbackClient::read_to_end(std::chrono::milliseconds limit, bool* closed) {
  std::string answer;
  // One deadline covers the whole read, so a server that sends a byte now and then cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return answer;
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check, which ends the read once
    // no time is left.
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // closed, or reset by the server
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  if (closed) *closed = true;
  return answer;
}

void LoopbackClient::finish_sending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void LoopbackClient::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd_);
  // Marks the descriptor as gone so the destructor does not close it a second time.
  fd_ = -1;
}

std::string exchange(uint16_t port, const std::vector<std::string>& pieces, const std::string& source) {
  LoopbackClient client(port, source);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A failed send stops the remaining pieces, but the answer is still read, as the server may
    // have replied before it closed.
    if (!client.send(pieces[i])) break;
  }
  return client.read_to_end(std::chrono::seconds(20));
}

std::string post_request(const std::string& body, const std::string& length_header) {
  return "POST /palvex/event HTTP/1.1\r\nHost: 127.0.0.1:18787\r\n" + length_header + ": " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace palvex::testing
