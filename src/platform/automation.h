// Remote control of the real window by WebKitWebDriver, for the tests that
// drive the desk as a user would. Only the --automation switch turns it on.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/app_context.h"

namespace palvex::platform {

// Lets a driver open an automation session on `context`: the session is
// told the application's name and version, and every browsing context the
// driver asks for is the main window's web view (which must have been
// created with "is-controlled-by-automation" set).
void allow_automation(WebKitWebContext* context, const AppContext& app);

}  // namespace palvex::platform
