// Keeps the window on the desk's own page: navigations to its own origin
// go ahead, a link to an "https://" address opens in the system's browser
// instead, and anything else is refused.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace palvex::platform {

// Opens a URL outside the window.
using UrlOpener = std::function<void(const std::string& url)>;

// The system's default handler for the URL, through GIO; a failure is
// ignored.
void open_with_system(const std::string& url);

enum class NavigationVerdict { Allow, OpenOutside, Refuse };

// `origin` is "scheme://host[:port]" without a trailing slash.
bool is_own_page(std::string_view uri, std::string_view origin);

// What to do with a navigation of the window (or one of its frames) to
// `uri`. Only a user's own action (a click) may hand an https address to the
// browser; a script or frame asking for one is refused.
NavigationVerdict judge_navigation(std::string_view uri, std::string_view origin, bool user_gesture);

// Applies judge_navigation to every navigation and new-window request of
// `view`; new windows are never opened.
void install_navigation_policy(WebKitWebView* view, std::string origin, UrlOpener opener);

}  // namespace palvex::platform
