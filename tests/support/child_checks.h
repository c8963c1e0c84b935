// Runs checks in a child process (a death-test child of the test binary),
// for checks that change process-wide state the other tests must not see:
// the time zone, or a session bus whose end would end the process. The
// child's failed assertions are written to standard error (shown by the
// parent) and make it exit non-zero, which fails the calling test.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace palvex::testing {

// Runs `body`, prints its failed assertions and returns 0 when there were
// none, 1 otherwise.
template <class Body>
int run_checks_reporting(Body& body) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    body();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                 failure.message());
  }
  return failures.size() == 0 ? 0 : 1;
}

// Runs `body` in a child process; the child ends without running exit
// handlers, so nothing it started outlives its checks.
template <class Body>
void in_child_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = run_checks_reporting(body);
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "")
      << "checks failed in the child process";
}

}  // namespace palvex::testing
