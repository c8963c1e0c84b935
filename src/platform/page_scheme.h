// Serves the embedded page's files under the application's own URL scheme,
// and any dynamic route added under a path prefix.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui_assets.h"

namespace palvex::platform {

// The scheme that serves the embedded page; 'self' in the content security
// policy is this origin.
inline constexpr const char* kPageScheme = "palvex";
inline constexpr const char* kPageOrigin = "palvex://localhost";

// A dynamic answer of the scheme.
struct PageReply {
  int status = 200;  // 404 for "not found"
  std::string content_type;
  std::string body;
  // Response headers beside Content-Type.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a route is asked: the request's path, the web view whose page asked
// (null when WebKit names none) and the request's Origin header (empty when
// it sent none).
struct PageRequest {
  std::string_view path;
  WebKitWebView* view = nullptr;
  std::string_view origin;
};

// Answers every request whose path starts with its prefix; runs on the
// window's thread, so it must be quick.
using PageRoute = std::function<PageReply(const PageRequest& request)>;

struct PageServer {
  // The Content-Security-Policy header of "/index.html".
  std::string index_policy;
  // The embedded files; null means ui_assets().
  const std::vector<UiAsset>* assets = nullptr;
  // Path prefix ("/member-photo/") and its route, tried in order before the
  // files.
  std::vector<std::pair<std::string, PageRoute>> routes;
};

// The asset for a request path ("/" means "/index.html"), or null.
const UiAsset* find_ui_asset(const std::vector<UiAsset>& assets, std::string_view path);

// The content type served for a file name, from its extension.
std::string content_type_for(std::string_view path);

// Registers the scheme on `context`: a known file is served (inflated when
// stored compressed) with the content type of its extension, an unknown path
// gets status 404.
void register_page_scheme(WebKitWebContext* context, PageServer server);

}  // namespace palvex::platform
