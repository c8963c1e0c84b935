// What another thread sees of the database lock while long work runs: it
// asks for the lock every millisecond, as the listener and the commands do,
// so its longest wait is the longest single hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app_state.h"

namespace palvex::bench {

struct Samples {
  std::vector<double> values;
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  double percentile(double p) const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
  }
};

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Waits for the lock, every millisecond, until `running` goes false.
inline Samples probe_lock(const SharedState& state, const std::atomic<bool>& running) {
  Samples waits;
  while (running) {
    const auto start = std::chrono::steady_clock::now();
    { auto conn = state->db_conn.lock(); }
    waits.values.push_back(ms(std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return waits;
}

// Runs `work` while a probe thread watches the lock; gives the probe's waits.
template <class Work>
Samples probed(const SharedState& state, Work work) {
  std::atomic<bool> running{true};
  Samples waits;
  std::thread probe([&] { waits = probe_lock(state, running); });
  work();
  running = false;
  probe.join();
  return waits;
}

}  // namespace palvex::bench
