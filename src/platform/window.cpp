#include "platform/window.h"

#include "platform/automation.h"
#include "platform/page_scheme.h"

namespace palvex::platform {

namespace {
GtkWindow* g_main_window = nullptr;
WebKitWebView* g_main_view = nullptr;
}

GtkWindow* create_main_window(GtkApplication* app, const AppContext& context, const WindowOptions& options,
                              const std::function<void(WebKitWebView*)>& before_load) {
  const WindowConfig& config = context.window;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitWebContext* web_context = webkit_web_context_new();
  register_page_scheme(web_context, context.content_security_policy);
  if (options.automation) allow_automation(web_context, context);
  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content_manager,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content_manager);
  g_object_unref(web_context);
  gtk_container_add(GTK_CONTAINER(window), view);

  if (before_load) before_load(WEBKIT_WEB_VIEW(view));
  std::string url = std::string(kPageOrigin) + config.content;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());

  gtk_widget_show_all(window);
  g_main_window = GTK_WINDOW(window);
  g_main_view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_main_window = nullptr;
                     g_main_view = nullptr;
                   }),
                   nullptr);
  return GTK_WINDOW(window);
}

GtkWindow* main_window() { return g_main_window; }

WebKitWebView* main_web_view() { return g_main_view; }

}  // namespace palvex::platform
