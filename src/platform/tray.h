// The tray icon and its menu, on Ayatana AppIndicator (a StatusNotifierItem
// shown by the desktop's tray host).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "util/result.h"

namespace palvex::platform {

inline constexpr const char* kTrayId = "palvex-tray";
inline constexpr const char* kTrayTooltip = "Palvex System";

struct TrayItem {
  const char* id;
  const char* text;
};
// The menu, in order; no separators.
inline constexpr TrayItem kTrayItems[] = {
    {"show", "Show Palvex System"},
    {"local_network", "Allow Local Network\u2026"},
    {"quit", "Quit Palvex System"},
};

// What the menu's items do.
struct TrayActions {
  std::function<void()> show;
  // The Local Network permission request, then its settings pane.
  std::function<void()> local_network;
  // Ends the application with exit status 0.
  std::function<void()> quit;
};

// The handler of a chosen item: "show", "local_network" and "quit" run
// their action; any other id is ignored.
void on_tray_menu_event(const TrayActions& actions, std::string_view item_id);

// The menu of kTrayItems; choosing an item calls on_tray_menu_event with its
// id (kept on the item as "palvex-item-id"). The caller owns the floating
// reference.
GtkMenu* build_tray_menu(const TrayActions& actions);

// Succeeds when a tray host is there to show the icon: a session bus with a
// StatusNotifierWatcher on it.
Status check_tray_host();

// Builds the menu and the indicator `palvex-tray` with the application's
// icon (written as a file into `icon_dir`, where the tray host reads it).
// The indicator's secondary activation (a middle click; an indicator gives
// no left click) shows the window. Fails, creating nothing, when
// check_tray_host fails. Call once, on the window's thread.
Status create_tray(const AppHandle& app, const TrayActions& actions, const std::filesystem::path& icon_dir);

// Whether create_tray succeeded in this process.
bool tray_created();

}  // namespace palvex::platform
