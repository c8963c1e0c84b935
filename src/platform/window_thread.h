// Hand-offs to the window's thread (the thread that runs the GLib main
// loop): every call into the toolkit or the web view goes there.
#pragma once

#include <functional>

namespace palvex::platform {

// Queues `work` on the window's thread and returns at once.
void post_to_window_thread(std::function<void()> work);

// Runs `work` on the window's thread and waits until it has run. Called on
// the window's thread itself it runs `work` directly. The window's thread
// must be running its main loop (it never waits on the command thread).
void run_on_window_thread(const std::function<void()>& work);

}  // namespace palvex::platform
