/*
 * Turns GTK's and WebKit's asynchronous calls into blocking ones for tests. The waits run the
 * default main loop until a callback sets a flag or a time limit passes; loading a page and
 * running a script in it both rest on that. Everything therefore has to run on the thread that
 * owns the main loop, and callbacks for other widgets may run during a wait.
 */
#include "web_view_harness.h"

#include <gtest/gtest.h>

namespace palvex::testing {

bool spin_until(const bool& done, int seconds) {
  // Wakes the loop every second so the limit is noticed.
  guint timer = g_timeout_add_seconds(1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Uses monotonic time, so a change of the wall clock cannot shorten or stretch the wait. The
  // limit is checked between iterations, so it can be overrun by up to about a second.
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds) * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  return done;
}

void spin_for(int ms) {
  bool done = false;
  g_timeout_add(ms, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &done);
  // Integer division: 200 ms gives a limit of 5 s and 2500 ms one of 7 s, so the timer has ample
  // time to set the flag first.
  spin_until(done, ms / 1000 + 5);
}

WebViewHarness::WebViewHarness(WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (context) {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  }
  // The view holds its own reference to the manager, so the one from creation is dropped here.
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                   }),
                   &loaded_);
  gtk_widget_show_all(window_);
}

WebViewHarness::~WebViewHarness() {
  // Destroying the window also destroys the view inside it.
  if (window_) gtk_widget_destroy(window_);
}

bool WebViewHarness::wait_for_load() { return spin_until(loaded_, 60); }

bool WebViewHarness::load_uri(const std::string& uri) {
  // A previous load leaves the flag true, so without this reset the wait would return at once.
  loaded_ = false;
  webkit_web_view_load_uri(view_, uri.c_str());
  return wait_for_load();
}

bool WebViewHarness::load_html(const std::string& html, const std::string& base_uri) {
  loaded_ = false;
  webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
  return wait_for_load();
}

std::string WebViewHarness::run_in_page(const std::string& body) {
  // Lives on this stack frame and is filled by the callback, which runs while spin_until drives
  // the loop below.
  struct Pending {
    bool done = false;
    std::string text;
  } pending;
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          // The string is newly allocated for the caller, hence the copy and the g_free.
          char* text = jsc_value_to_string(value);
          pending->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          pending->text = std::string("page error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        pending->done = true;
      },
      &pending);
  EXPECT_TRUE(spin_until(pending.done, 120)) << "the page did not answer";
  return pending.text;
}

}  // namespace palvex::testing
