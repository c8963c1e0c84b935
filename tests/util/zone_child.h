// Runs checks in a child process whose TZ is set, so the zone never leaks
// into other tests of the binary. The child's failed assertions are written
// to standard error (shown by the parent) and make it exit non-zero, which
// fails the calling test.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/child_checks.h"

namespace palvex::util::testing {

// Central European time; the rule string works where no zone files exist.
inline const char* berlin_zone() {
  return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") ? "Europe/Berlin"
                                                                       : "CET-1CEST,M3.5.0,M10.5.0/3";
}

template <class Body>
int run_checks_in_zone(const char* zone, Body& body) {
  setenv("TZ", zone, 1);
  tzset();
  return palvex::testing::run_checks_reporting(body);
}

template <class Body>
void in_time_zone(const char* zone, Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_checks_in_zone(zone, body)), ::testing::ExitedWithCode(0), "")
      << "checks failed in TZ=" << zone;
}

}  // namespace palvex::util::testing
