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

// The full name given to spawn_named_thread, or "" on other threads.
const std::string& current_thread_name();

}  // namespace palvex::util
