#include "platform/window_thread.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace palvex::platform {
namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
    // Nothing may unwind into the main loop.
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_window_thread(std::function<void()> work) {
  auto* owned = new std::function<void()>(std::move(work));
  // Always queued: g_main_context_invoke would run the work on the calling
  // thread whenever no loop holds the context (before it starts, after it
  // quits), and the web view must only be touched from the window's thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, owned, delete_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void run_on_window_thread(const std::function<void()>& work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    try {
      work();
    } catch (...) {
      // Nothing may unwind into the main loop.
    }
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post_to_window_thread([&work, done] {
    try {
      work();
    } catch (...) {
      // The waiter is released all the same.
    }
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->wake.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->wake.wait(lock, [&] { return done->done; });
}

}  // namespace palvex::platform
