// The tray icon and its menu.
#pragma once

#include "platform/app_handle.h"
#include "util/result.h"

namespace palvex::platform {

Status create_tray(const AppHandle& app);

}  // namespace palvex::platform
