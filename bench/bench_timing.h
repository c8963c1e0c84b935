// The per-call timer the micro-benchmarks share.
#pragma once

#include <chrono>
#include <cstdio>

namespace palvex::bench {

// Runs body(i) for i in [0, rounds) and prints the mean time per call.
template <class F>
void measure(const char* name, int rounds, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body(i);
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%-40s %10.2f us/call (%d calls)\n", name, elapsed.count() / rounds, rounds);
}

}  // namespace palvex::bench
