#include "platform/autostart.h"

namespace palvex::platform {

Status enable_launch_at_login() { return ok_status(); }
Status disable_launch_at_login() { return ok_status(); }
Result<bool> is_launch_at_login_enabled() { return false; }

}  // namespace palvex::platform
