/*
 * Plays the alert stream endpoint on a fake terminal: each GET runs serve(), which writes a
 * multipart header and then loops until the stream stops, a write fails or a drop is requested.
 * The test side and the serving side meet only in Shared: send(), drop() and set_silent() change
 * it under its mutex, and the loops read it there. Socket writes happen with the mutex released,
 * so a slow reader does not block the test's calls.
 */
#include "fakes/fake_alert_stream.h"

#include <algorithm>

namespace palvex::testing {

namespace {

// Content-Length counts the body alone, not the line break after it: a body of "{}" announces 2
// while 4 bytes follow the blank line.
std::string part(const std::string& content_type, const std::string& body) {
  return "--MIME_boundary\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body + "\r\n";
}

// With 20 bytes and a chunk of 7 the writes are 7, 7 and 6 bytes, as substr clamps the last one.
// The chunk must be above 0 or the loop would not advance.
bool write_chunked(FakeStream& stream, const std::string& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    if (!stream.write(std::string_view(bytes).substr(at, chunk))) return false;
  return true;
}

void serve(FakeAlertStream::Shared& shared, FakeStream& stream) {
  int drops_seen = 0;
  std::chrono::milliseconds heartbeat_every;
  std::size_t chunk = 0;
  // Undoes the ++open below on each way out of serve(). It locks the mutex itself, so it must not
  // be destroyed while serve() holds that lock; the lock scopes inside the loop end before it
  // does.
  struct Open {
    FakeAlertStream::Shared& shared;
    ~Open() {
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        --shared.open;
      }
      shared.changed.notify_all();
    }
  };
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.open;
    ++shared.connections;
    // Remembering the count at the start makes a stream react only to drops requested after it
    // opened.
    drops_seen = shared.drops_requested;
    heartbeat_every = shared.options.heartbeat_every;
    chunk = shared.options.chunk_bytes;
  }
  Open open{shared};
  shared.changed.notify_all();
  if (!stream.write("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=MIME_boundary\r\n"
                    "Connection: keep-alive\r\n\r\n"))
    return;
  auto next_heartbeat = std::chrono::steady_clock::now() + heartbeat_every;
  while (!stream.stopping()) {
    std::string bytes;
    bool heartbeat = false;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      // Wakes at least every 100 ms to notice the fake stopping.
      const auto wake = std::min(next_heartbeat, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      shared.changed.wait_until(lock, wake, [&] {
        return !shared.queued.empty() || shared.drops_requested != drops_seen;
      });
      // Checked before the queue, so a drop wins over waiting entries; those stay queued for a
      // later stream.
      if (shared.drops_requested != drops_seen) return;
      if (!shared.queued.empty()) {
        bytes = std::move(shared.queued.front());
        shared.queued.pop_front();
      } else if (std::chrono::steady_clock::now() >= next_heartbeat) {
        // The due time moves on even when silent; otherwise it would stay in the past and the wait
        // would return at once on each pass.
        heartbeat = !shared.silent;
        next_heartbeat = std::chrono::steady_clock::now() + heartbeat_every;
      }
    }
    if (heartbeat) bytes = alert_heartbeat_part();
    if (!bytes.empty() && !write_chunked(stream, bytes, chunk)) return;
  }
}

}  // namespace

FakeAlertStream::FakeAlertStream(FakeTerminal& terminal) : FakeAlertStream(terminal, Options{}) {}

FakeAlertStream::FakeAlertStream(FakeTerminal& terminal, Options options) {
  shared_->options = options;
  // The handler holds its own reference to the shared state, so a stream still being served can
  // outlive this object.
  terminal.on("GET", "/ISAPI/Event/notification/alertStream", [shared = shared_](const FakeRequest&) {
    return FakeReply::streamed([shared](FakeStream& stream) { serve(*shared, stream); });
  });
}

int FakeAlertStream::open_streams() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->open;
}

void FakeAlertStream::send(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queued.push_back(std::move(bytes));
  }
  shared_->changed.notify_all();
}

void FakeAlertStream::drop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->drops_requested;
  }
  shared_->changed.notify_all();
}

void FakeAlertStream::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->silent = silent;
}

int FakeAlertStream::connections() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->connections;
}

// Counts streams ever opened, closed ones included: after a connect, a drop and a reconnect,
// waiting for 2 succeeds at once.
bool FakeAlertStream::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->connections >= count; });
}

std::string alert_json_part(const std::string& json) { return part("application/json; charset=\"UTF-8\"", json); }

std::string alert_picture_part(const std::string& bytes) { return part("image/jpeg", bytes); }

std::string alert_heartbeat_part() {
  return alert_json_part(R"({"ipAddress":"127.0.0.1","portNo":80,"protocol":"HTTP","dateTime":"2026-03-14T09:00:00+02:00","activePostCount":0,"eventType":"videoloss","eventState":"inactive","eventDescription":"videoloss alarm"})");
}

std::string jpeg_like_blob() {
  // The explicit length of 11 keeps the zero bytes, at which a plain C string would end.
  std::string blob("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  blob += R"({"AccessControllerEvent":{"employeeNoString":"999","serialNo":999999,"majorEventType":5,"subEventType":75)";
  for (int i = 0; i < 64; ++i) blob.push_back(static_cast<char>(i * 37 % 256));
  blob += "\r\n--MIME_boundary\r\nContent-Type: application/json\r\n\r\n{\"employeeNoString\":\"998\"}\r\n";
  blob += "{{\"\\";
  blob += std::string("\xFF\xD9", 2);
  return blob;
}

}  // namespace palvex::testing
