// Launch at login as an XDG autostart entry.
#pragma once

#include "util/result.h"

namespace palvex::platform {

Status enable_launch_at_login();
Status disable_launch_at_login();
Result<bool> is_launch_at_login_enabled();

}  // namespace palvex::platform
