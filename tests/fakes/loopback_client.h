// A raw TCP client on loopback for listener tests: it can choose its own
// source address (127.0.0.x), send a request in pieces and read the answer
// until the server closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace palvex::testing {

class LoopbackClient {
 public:
  // Connects from `source` (a loopback address) to 127.0.0.1:`port`, or
  // from an IPv6 `source` to [::1]:`port`.
  LoopbackClient(uint16_t port, const std::string& source = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the peer has closed (errors are not raised as signals).
  bool send(const std::string& bytes);
  // Everything the server sends until it closes, waiting at most `limit`.
  // `closed` tells whether the server did close within it.
  std::string read_to_end(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Closes the sending side (the server reads the end of the stream).
  void finish_sending();
  // Closes with a reset instead of an orderly shutdown.
  void reset();

 private:
  int fd_ = -1;
};

// Sends `pieces` one after another (a short pause between them, so that the
// server tends to see them in separate reads) and returns the whole answer.
std::string exchange(uint16_t port, const std::vector<std::string>& pieces, const std::string& source = "127.0.0.1");

// A POST of `body` to the event path with its Content-Length.
std::string post_request(const std::string& body, const std::string& length_header = "Content-Length");

}  // namespace palvex::testing
