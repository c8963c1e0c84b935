/*
 * Builds the main window around a WebKit view and keeps track of it for the rest of the program.
 * create_main_window sets up the web context first, with its storage, page scheme and automation,
 * then the view on top of it, then the navigation policy, and starts the first load only after
 * these. The window and view are kept in two globals, set once the window is shown and cleared
 * when it is destroyed. The accessors return them as they are, so callers must expect null before
 * and after the window's life.
 */
#include "platform/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "logging/logging.h"
#include "platform/automation.h"
#include "platform/icon_assets.h"

namespace palvex::platform {

namespace {

GtkWindow* g_main_window = nullptr;
WebKitWebView* g_main_view = nullptr;

// Returns a reference the caller must release, or null when the data does not decode as PNG.
GdkPixbuf* pixbuf_of(const IconAsset& icon) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, icon.data, icon.size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so a reference is taken before the loader is
    // released.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

WebKitWebContext* new_web_context(const WindowOptions& options) {
  // An empty folder selects an ephemeral data manager: the page's storage stays in memory and ends
  // with the process.
  if (options.web_data_dir.empty()) {
    WebKitWebsiteDataManager* ephemeral = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(ephemeral);
    g_object_unref(ephemeral);
    return context;
  }
  std::string data = (options.web_data_dir / "data").string();
  std::string cache = (options.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

std::string page_origin(const WindowOptions& options) { return options.dev_server ? kDevServerOrigin : kPageOrigin; }

void set_default_window_icons() {
  GList* icons = nullptr;
  for (const IconAsset& icon : icon_assets()) {
    // An icon that does not decode is skipped and the others are still used.
    if (GdkPixbuf* pixbuf = pixbuf_of(icon)) icons = g_list_append(icons, pixbuf);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and the references held here are
  // released. An empty list is fine.
  g_list_free_full(icons, g_object_unref);
}

GtkWindow* create_main_window(GtkApplication* app, const AppContext& context, const WindowOptions& options,
                              const std::function<void(WebKitWebView*)>& before_load) {
  const WindowConfig& config = context.window;
  set_default_window_icons();
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitWebContext* web_context = new_web_context(options);
  // With the development server the page comes from that server's origin, so the scheme is not
  // registered. Otherwise registration has to come before the load below, or the page's address
  // would have no handler.
  if (!options.dev_server) {
    PageServer server;
    // The assets pointer of the server stays null, which selects the embedded files.
    server.index_policy = served_page_policy(context.content_security_policy);
    server.routes = options.routes;
    register_page_scheme(web_context, std::move(server));
  }
  if (options.automation) allow_automation(web_context, context);
  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  // The web inspector is for development only.
  webkit_settings_set_enable_developer_extras(settings, options.dev_server ? TRUE : FALSE);
  // The page is plain documents: drawing without the GPU compositor saves
  // the software renderer's memory on a desk without a GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The web context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new with properties. The view then holds its own references, and
  // the three local ones are released.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                            "user-content-manager", content_manager, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content_manager);
  g_object_unref(web_context);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string origin = page_origin(options);
  // Installed before the load, so the first page is judged as well.
  install_navigation_policy(WEBKIT_WEB_VIEW(view), origin, options.opener);

  // The caller's chance to prepare the view while no page has started loading.
  if (before_load) before_load(WEBKIT_WEB_VIEW(view));
  std::string url = origin + (options.dev_server ? "/" : config.content);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());

  // Marks for the start-up benchmark.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) logging::debug(logging::kTargetLib, "page loaded");
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     logging::debug(logging::kTargetLib, "main window shown");
                     // FALSE lets the event go on to other handlers.
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  g_main_window = GTK_WINDOW(window);
  g_main_view = WEBKIT_WEB_VIEW(view);
  // Without this, the accessors would return pointers to destroyed widgets.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_main_window = nullptr;
                     g_main_view = nullptr;
                   }),
                   nullptr);
  return GTK_WINDOW(window);
}

GtkWindow* main_window() { return g_main_window; }

WebKitWebView* main_web_view() { return g_main_view; }

// Covers a window that is hidden, minimized or behind others: show maps it, deiconify restores it,
// and present asks for it to be raised and focused. Without a window it does nothing.
void show_main_window() {
  GtkWindow* window = main_window();
  if (!window) return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

}  // namespace palvex::platform
