// The main window: a GTK window holding a web view that shows the embedded
// page from the application's own URL scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/app_context.h"

namespace palvex::platform {

// The scheme that serves the embedded page; 'self' in the content security
// policy is this origin.
inline constexpr const char* kPageScheme = "palvex";
inline constexpr const char* kPageOrigin = "palvex://localhost";

// How this run shows the page.
struct WindowOptions {
  // A WebKitWebDriver may drive the window (the --automation switch).
  bool automation = false;
};

// Creates and shows the window `main` for `app`. `before_load` runs once the
// web view exists and before the page is loaded (the command bridge installs
// itself there).
GtkWindow* create_main_window(GtkApplication* app, const AppContext& context, const WindowOptions& options,
                              const std::function<void(WebKitWebView*)>& before_load);

// The window created by create_main_window, or null.
GtkWindow* main_window();
// Its web view, or null.
WebKitWebView* main_web_view();

}  // namespace palvex::platform
