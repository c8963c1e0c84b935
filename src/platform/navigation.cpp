/*
 * Decides where the web view may go by answering WebKit's "decide-policy" signal. The handler
 * takes the URI and the user-gesture flag from each navigation or new-window request, has them
 * judged against the page's origin, and then lets WebKit proceed or cancels the request, passing
 * an outside link to the opener first. The judging works on strings and a flag alone, so it needs
 * no web view.
 */
#include "platform/navigation.h"

#include <gio/gio.h>

namespace palvex::platform {

namespace {

struct Policy {
  std::string origin;
  UrlOpener opener;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default; TRUE further
  // down means the matter is settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const auto* policy = static_cast<const Policy*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = raw ? raw : "";
  const bool gesture = webkit_navigation_action_is_user_gesture(action) ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = judge_navigation(uri, policy->origin, gesture);
  if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (verdict == NavigationVerdict::OpenOutside && policy->opener) policy->opener(uri);
  // The desk has one window: a new-window request for its own page is
  // refused as well.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void open_with_system(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

bool is_own_page(std::string_view uri, std::string_view origin) {
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

NavigationVerdict judge_navigation(std::string_view uri, std::string_view origin, bool user_gesture) {
  // Empty frames take the origin of the page that made them.
  if (is_own_page(uri, origin) || uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::Allow;
  if (uri.substr(0, 8) == "https://" && uri.size() > 8 && user_gesture) return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

void install_navigation_policy(WebKitWebView* view, std::string origin, UrlOpener opener) {
  // The signal closure owns the policy and deletes it once the handler is disconnected or the view
  // is gone.
  auto* policy = new Policy{std::move(origin), std::move(opener)};
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), policy,
                        [](gpointer p, GClosure*) { delete static_cast<Policy*>(p); }, GConnectFlags(0));
}

}  // namespace palvex::platform
