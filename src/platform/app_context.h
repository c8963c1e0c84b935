// The application's configuration: identity, the one window and the content
// security policy under which it shows the embedded page. Built once at
// program entry; nothing changes it at run time.
#pragma once

#include <string>

#include "util/result.h"

namespace palvex::platform {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Palvex System";
  int width = 1360;
  int height = 880;
  int min_width = 1100;
  int min_height = 720;
  std::string content = "/index.html";
};

struct AppContext {
  std::string product_name = "Palvex System";
  std::string version = "1.0.0";
  std::string package_name = "palvex-system";
  std::string package_description = "Palvex System desktop attendance and access control";
  std::string identifier = PALVEX_APP_IDENTIFIER;
  WindowConfig window;
  std::string content_security_policy;
};

// The configuration of this build.
AppContext app_context();

// The policy served with "/index.html": `policy` extended with the hash of
// the shell's own page script.
std::string served_page_policy(const std::string& policy);

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it; fails when that thread cannot be started.
Result<AppContext> build_app_context_on_own_thread();

}  // namespace palvex::platform
