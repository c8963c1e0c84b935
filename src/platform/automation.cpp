/*
 * Opens one web context to automation and prepares what a driver's session will need. The version
 * text is parsed once, up front, into a heap record that belongs to the signal connection. When a
 * session starts, the record is copied into it and its requests for a view are wired to the main
 * window.
 */
#include "platform/automation.h"

#include <cstdio>

#include "platform/window.h"

namespace palvex::platform {

namespace {

struct AppInfo {
  std::string name;
  guint64 major = 0, minor = 0, micro = 0;
};

// The driver only ever gets the one page of the desk: a request for a new
// browsing context answers the main window's view.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  return main_web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* info = static_cast<const AppInfo*>(data);
  WebKitApplicationInfo* app_info = webkit_application_info_new();
  webkit_application_info_set_name(app_info, info->name.c_str());
  webkit_application_info_set_version(app_info, info->major, info->minor, info->micro);
  webkit_automation_session_set_application_info(session, app_info);
  // The session holds its own reference by now, so only ours is dropped.
  webkit_application_info_unref(app_info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

void allow_automation(WebKitWebContext* context, const AppContext& app) {
  auto* info = new AppInfo{app.product_name};
  unsigned major = 0, minor = 0, micro = 0;
  // A short version still counts: "2.5" fills two fields and leaves micro at 0. Text with no
  // leading number leaves all three at 0.
  if (std::sscanf(app.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    info->major = major;
    info->minor = minor;
    info->micro = micro;
  }
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The closure owns info and deletes it when the handler is disconnected, at the latest with the
  // context.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), info,
                        [](gpointer p, GClosure*) { delete static_cast<AppInfo*>(p); }, GConnectFlags(0));
}

}  // namespace palvex::platform
