// Serves the embedded page's files under the application's own URL scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui_assets.h"

namespace palvex::platform {

// The asset for a request path ("/" means "/index.html"), or null.
const UiAsset* find_ui_asset(std::string_view path);

// The content type served for a file name, from its extension.
std::string content_type_for(std::string_view path);

// Registers the scheme on `context`; "/index.html" is served with `csp` as
// its Content-Security-Policy header.
void register_page_scheme(WebKitWebContext* context, const std::string& csp);

}  // namespace palvex::platform
