// The fake terminal's alert stream: an endless multipart response with
// heartbeat parts while nothing happens, and event, picture and raw parts
// that tests queue. A test can drop the connection or let it go silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_terminal.h"

namespace palvex::testing {

class FakeAlertStream {
 public:
  struct Options {
    std::chrono::milliseconds heartbeat_every{200};
    // Bytes per write, so parts arrive split.
    std::size_t chunk_bytes = 7;
  };

  // Serves GET /ISAPI/Event/notification/alertStream on `terminal`.
  explicit FakeAlertStream(FakeTerminal& terminal);
  FakeAlertStream(FakeTerminal& terminal, Options options);

  // Queues bytes for every open stream and for the next one to open.
  void send(std::string bytes);
  // Closes the open stream; the next request opens a new one.
  void drop();
  // Stops heartbeats (a silent stream) or starts them again.
  void set_silent(bool silent);

  // Streams opened so far, and waiting for the next one (false after `limit`).
  int connections() const;
  bool wait_for_connections(int count, std::chrono::milliseconds limit) const;
  // Streams open right now (the desk has not hung up).
  int open_streams() const;

  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<std::string> queued;
    int connections = 0;
    int open = 0;
    int drops_requested = 0;
    bool silent = false;
    Options options;
  };

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Multipart parts as terminals write them.
std::string alert_json_part(const std::string& json);
std::string alert_picture_part(const std::string& bytes);
std::string alert_heartbeat_part();
// A JPEG-like blob whose bytes include '{', quotes, marker words and even
// the boundary text.
std::string jpeg_like_blob();

}  // namespace palvex::testing
