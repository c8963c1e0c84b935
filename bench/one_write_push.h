// A terminal's push sent in one write, its sending side left open as a
// terminal leaves it, timed from its last byte sent to the whole answer: with
// a Content-Length (the floor), and without one as a JSON body, a multipart
// body, or a body cut short (answered after the listener's quiet gap).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fakes/event_desk.h"
#include "fakes/loopback_client.h"
#include "hikvision/listen_request.h"
#include "lock_probe.h"

namespace palvex::bench {

enum class PushFraming { Length, Json, Multipart, CutShort };

inline const char* push_framing_name(PushFraming framing) {
  switch (framing) {
    case PushFraming::Length: return "with Content-Length (floor)";
    case PushFraming::Json: return "JSON body, no length";
    case PushFraming::Multipart: return "multipart body with a picture, no length";
    case PushFraming::CutShort: return "body cut short, no length (quiet gap)";
  }
  return "";
}

inline std::string push_request(PushFraming framing, int64_t serial) {
  const std::string event = testing::event_notification({.serial = serial, .employee_no = std::to_string(serial)});
  const std::string header = "POST /palvex/event HTTP/1.1\r\nHost: desk\r\n";
  switch (framing) {
    case PushFraming::Length: return testing::post_request(event);
    case PushFraming::Json: return header + "Content-Type: application/json\r\n\r\n" + event + "\r\n";
    case PushFraming::Multipart: {
      const std::string picture(60'000, 'p');
      return header + "Content-Type: multipart/form-data; boundary=MIME_boundary\r\n\r\n" +
             "--MIME_boundary\r\nContent-Disposition: form-data; name=\"event_log\"\r\n"
             "Content-Type: application/json\r\n\r\n" + event +
             "\r\n--MIME_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(picture.size()) +
             "\r\n\r\n" + picture + "\r\n--MIME_boundary--\r\n";
    }
    case PushFraming::CutShort: return header + "\r\n" + event.substr(0, event.size() / 2);
  }
  return "";
}

struct Pushes {
  Samples latencies;  // ms from the last byte sent to the whole answer
  int failed = 0;     // no answer, or not the one the push should get
};

// `count` pushes `gap` apart from `source`: a saved terminal's address has
// each push committed before its answer; another address is answered without
// (the reading alone).
inline Pushes one_write_pushes(uint16_t port, PushFraming framing, int count, std::chrono::milliseconds gap,
                               int64_t first_serial, const std::string& source = "127.0.0.1") {
  Pushes pushes;
  for (int i = 0; i < count; ++i) {
    const int64_t serial = first_serial + i;
    const std::string request = push_request(framing, serial);
    const std::string expected = framing == PushFraming::CutShort ? hikvision::listener_response(std::nullopt)
                                                                  : hikvision::listener_response(serial);
    testing::LoopbackClient client(port, source);
    client.send(request);
    const auto sent = std::chrono::steady_clock::now();
    const std::string answer = client.read_to_end(std::chrono::seconds(30));
    pushes.latencies.values.push_back(ms(std::chrono::steady_clock::now() - sent));
    if (answer != expected) ++pushes.failed;
    std::this_thread::sleep_for(gap);
  }
  return pushes;
}

}  // namespace palvex::bench
