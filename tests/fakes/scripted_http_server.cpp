/*
 * Accepts loopback connections on a thread of its own, records the raw bytes of each request and
 * replies with whatever bytes the test has scripted. Connections are handled one after another,
 * and the same script serves them until it is replaced. After the reply a connection is closed,
 * reset or held open until the server is destroyed. The mutex guards the script and the recorded
 * requests, which the test and the server thread share.
 */
#include "fakes/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace palvex::fakes {

namespace {

// Reads the request head and, when it names a Content-Length, its body.
std::string read_request(int client) {
  std::string data;
  char buffer[4096];
  size_t body_needed = std::string::npos;
  size_t head_end = std::string::npos;
  while (true) {
    // With a head of 80 bytes and a Content-Length of 20, reading stops once 100 bytes are there.
    // Without a Content-Length, the end of the head is enough.
    if (head_end != std::string::npos && data.size() >= head_end + body_needed) break;
    pollfd pfd{client, POLLIN, 0};
    // Five seconds of silence end the read, and the part received so far is returned.
    if (poll(&pfd, 1, 5000) <= 0) break;
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      const size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_end = end + 4;
      body_needed = 0;
      for (const char* name : {"Content-Length:", "content-length:"}) {
        const size_t at = data.find(name);
        // A match beyond the head belongs to the body and is ignored.
        if (at != std::string::npos && at < head_end) {
          // Both spellings are 15 characters long including the colon; strtoul skips the space
          // that follows.
          body_needed = std::strtoul(data.c_str() + at + 15, nullptr, 10);
        }
      }
    }
  }
  return data;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below, so servers can
  // run side by side.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    close(listen_fd_);
    throw std::runtime_error("bind to loopback failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket straight away.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    // Setting the flag under the mutex keeps a held connection from missing the wake-up between
    // its check and its wait. The thread is joined before the socket closes, so it never polls a
    // closed descriptor.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

std::string ScriptedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedHttpServer::script(std::string reply_bytes, AfterReply after) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply_bytes);
  after_ = after;
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The short wait lets the loop notice stopping_ within about 50 ms when no client connects.
    if (poll(&pfd, 1, 50) <= 0) continue;
    const int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    answer(client);
  }
}

void ScriptedHttpServer::answer(int client) {
  std::string request = read_request(client);
  std::string reply;
  AfterReply after;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a test that has received its reply finds the request
    // in requests(). The script is copied so that sending happens without the lock.
    requests_.push_back(std::move(request));
    reply = reply_;
    after = after_;
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (after == AfterReply::Hold) {
    std::unique_lock lock(mutex_);
    // A held connection keeps the only server thread here, so no other client is answered until
    // destruction.
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
  } else if (after == AfterReply::Reset) {
    linger hard{1, 0};  // close() then sends RST instead of FIN
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(client);
}

}  // namespace palvex::fakes
