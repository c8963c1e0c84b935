/*
 * Puts the application's icon in the desktop's tray and runs the action of a chosen menu item.
 * create_tray first asks the session bus for a tray host, then writes the icon file, and only then
 * builds the menu and the indicator. A menu item carries its id, and the activate handler passes
 * that id with the menu's own copy of the actions to on_tray_menu_event.
 */
#include "platform/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <fstream>

#include "platform/icon_assets.h"
#include "platform/session_bus.h"

namespace palvex::platform {

namespace {

constexpr const char* kItemIdKey = "palvex-item-id";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconName = "palvex-system";

// Set at the very end of create_tray; being atomic, it can be read from another thread without a
// lock.
std::atomic<bool> g_tray_created{false};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* actions = static_cast<const TrayActions*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) on_tray_menu_event(*actions, id);
}

Status write_icon(const std::filesystem::path& icon_dir) {
  const IconAsset* chosen = nullptr;
  for (const IconAsset& icon : icon_assets()) {
    if (std::string_view(icon.name) == "128x128.png") chosen = &icon;
  }
  if (!chosen) return new_app_error("The tray icon could not be prepared.", "no 128x128 icon is embedded");
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  // The folder's error code is not looked at: without the folder this open fails, and the one
  // check after close covers opening, writing and flushing alike.
  std::ofstream out(icon_dir / (std::string(kIconName) + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(chosen->data), static_cast<std::streamsize>(chosen->size));
  out.close();
  if (!out) return new_app_error("The tray icon could not be prepared.", "the icon file could not be written");
  return ok_status();
}

}  // namespace

void on_tray_menu_event(const TrayActions& actions, std::string_view item_id) {
  const std::function<void()>* action = nullptr;
  if (item_id == "show") action = &actions.show;
  if (item_id == "local_network") action = &actions.local_network;
  if (item_id == "quit") action = &actions.quit;
  // The pointer is null for an unknown id, and the function it points to may be empty when the
  // action was not set; both do nothing.
  if (action && *action) (*action)();
}

GtkMenu* build_tray_menu(const TrayActions& actions) {
  GtkWidget* menu = gtk_menu_new();
  // The menu owns this copy and frees it when it is finalized, so the items can hold a raw pointer
  // to it and the caller's object may go away.
  auto* owned = new TrayActions(actions);
  g_object_set_data_full(G_OBJECT(menu), "palvex-tray-actions", owned,
                         [](gpointer p) { delete static_cast<TrayActions*>(p); });
  for (const TrayItem& entry : kTrayItems) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    // The id is a string literal from kTrayItems, so the item keeps the bare pointer and needs no
    // free function.
    g_object_set_data(G_OBJECT(item), kItemIdKey, const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), owned);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  return GTK_MENU(menu);
}

Status check_tray_host() {
  GDBusConnection* bus = connect_session_bus();
  if (!bus) return new_app_error("The system tray is not available.", "no session bus");
  GError* error = nullptr;
  // NameHasOwner only asks the bus who is there and does not start a watcher. The wait is limited
  // to 3000 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // A failed call reports its own error; a call that worked but found no owner gets the fixed
  // text.
  std::string detail = error ? error->message : "no StatusNotifierWatcher on the session bus";
  g_clear_error(&error);
  g_object_unref(bus);
  if (!owned) return new_app_error("The system tray is not available.", detail);
  return ok_status();
}

Status create_tray(const AppHandle&, const TrayActions& actions, const std::filesystem::path& icon_dir) {
  // Both checks come before any GTK object is made, so a failure here leaves no menu or indicator
  // behind.
  PV_RETURN_IF_ERROR(check_tray_host());
  PV_RETURN_IF_ERROR(write_icon(icon_dir));
  GtkMenu* menu = build_tray_menu(actions);
  AppIndicator* indicator = app_indicator_new_with_path(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.c_str());
  if (!indicator) {
    // The menu still has its floating reference. Sinking it and then releasing it destroys the
    // menu together with its copy of the actions.
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return new_app_error("The system tray is not available.", "the indicator could not be created");
  }
  // Tray hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, menu);
  // The first child comes from the first entry of kTrayItems, "show"; putting another entry first
  // would change what the secondary activation does. Only the list is freed, as the widgets belong
  // to the menu.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  if (items) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(items->data));
  g_list_free(items);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives as long as the process.
  g_tray_created = true;
  return ok_status();
}

bool tray_created() { return g_tray_created; }

}  // namespace palvex::platform
