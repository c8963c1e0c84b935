// Named, detached operating-system threads.
#pragma once

#include <functional>
#include <string>

namespace palvex::util {

// Starts `body` on a detached thread named `name` (the full name is kept for
// logs; the operating system sees at most its first 15 bytes). Nothing the
// body throws escapes the thread. Returns false when the thread could not be
// started; the body then never runs.
bool spawn_named_thread(const std::string& name, std::function<void()> body);

// Where a thread's unexpected failure is reported: the thread's full name and
// the failure's text ("" when it carried none). Start-up points it at the
// log; until then a failure ends its thread silently. Set it before threads
// start.
using ThreadFailureReport = std::function<void(const std::string& thread, const std::string& error)>;
void set_thread_failure_report(ThreadFailureReport report);

// The full name given to spawn_named_thread, or "" on other threads.
const std::string& current_thread_name();

}  // namespace palvex::util
