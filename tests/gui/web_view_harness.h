// A real web view in a window under the display, for the tests of the page
// scheme, the navigation policy and the command bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace palvex::testing {

// Runs the main loop until `done` or a generous limit of `seconds`.
bool spin_until(const bool& done, int seconds);
// Runs the main loop for about `ms` milliseconds.
void spin_for(int ms);

class WebViewHarness {
 public:
  // A window with a view on `context` (null: a fresh ephemeral one).
  explicit WebViewHarness(WebKitWebContext* context = nullptr);
  ~WebViewHarness();
  WebViewHarness(const WebViewHarness&) = delete;
  WebViewHarness& operator=(const WebViewHarness&) = delete;

  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }

  // Loads and waits for the load to finish; false when it did not.
  bool load_uri(const std::string& uri);
  bool load_html(const std::string& html, const std::string& base_uri);

  // Runs an async function body in the page and returns what it returned
  // (a JSON text), or "page error: ..." when it threw.
  std::string run_in_page(const std::string& body);

 private:
  bool wait_for_load();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

}  // namespace palvex::testing
