// The main window: a GTK window holding a web view that shows the embedded
// page from the application's own URL scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/app_context.h"
#include "platform/navigation.h"
#include "platform/page_scheme.h"

namespace palvex::platform {

// The page's development server (npm run dev in ui/).
inline constexpr const char* kDevServerOrigin = "http://localhost:1420";

// How this run shows the page.
struct WindowOptions {
  // A WebKitWebDriver may drive the window (the --automation switch).
  bool automation = false;
  // Load the page from the development server instead of the embedded
  // files, with the web inspector on (the --dev-server switch or
  // PALVEX_DEV_SERVER=1).
  bool dev_server = false;
  // Where the page's local storage lives; empty keeps it in memory.
  std::filesystem::path web_data_dir;
  // Dynamic routes of the page scheme, by path prefix.
  std::vector<std::pair<std::string, PageRoute>> routes;
  // Opens https links outside the window.
  UrlOpener opener = open_with_system;
};

// The origin the window's page comes from under `options`.
std::string page_origin(const WindowOptions& options);

// Creates and shows the window `main` for `app`. `before_load` runs once the
// web view exists and before the page is loaded (the command bridge installs
// itself there).
GtkWindow* create_main_window(GtkApplication* app, const AppContext& context, const WindowOptions& options,
                              const std::function<void(WebKitWebView*)>& before_load);

// The window created by create_main_window, or null.
GtkWindow* main_window();
// Its web view, or null.
WebKitWebView* main_web_view();

// Shows the window `main`, un-minimises it and gives it focus; nothing when
// it does not exist.
void show_main_window();

// Sets the application's icons (icons/*.png) as every window's default.
void set_default_window_icons();

}  // namespace palvex::platform
