// A terminal's scans at the real listener: one event after another, each
// timed from connect to the whole acknowledgement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fakes/event_desk.h"
#include "fakes/loopback_client.h"
#include "hikvision/listen_request.h"
#include "lock_probe.h"

namespace palvex::bench {

struct Scans {
  Samples latencies;  // ms
  int failed = 0;     // answered with anything but the scan's acknowledgement
};

inline std::atomic<int64_t> g_scan_serial{0};

// Scans from 127.0.0.1 `gap` apart while `more()` holds.
template <class More>
Scans scan_while(uint16_t port, std::chrono::milliseconds gap, More more) {
  Scans scans;
  while (more()) {
    const int64_t serial = ++g_scan_serial;
    const std::string request =
        testing::post_request(testing::event_notification({.serial = serial, .employee_no = std::to_string(serial)}));
    const auto start = std::chrono::steady_clock::now();
    testing::LoopbackClient client(port);
    client.send(request);
    const std::string answer = client.read_to_end(std::chrono::seconds(30));
    if (answer != hikvision::listener_response(serial)) ++scans.failed;
    scans.latencies.values.push_back(ms(std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(gap);
  }
  return scans;
}

}  // namespace palvex::bench
