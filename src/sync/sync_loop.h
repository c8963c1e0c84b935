// The two synchronisation threads.
#pragma once

#include "app_state.h"
#include "platform/app_handle.h"

namespace palvex::sync {

// Body of "palvex-device-poll".
void device_poll_loop(SharedState state);
// Body of "palvex-sync".
void sync_loop(platform::AppHandle app, SharedState state);

}  // namespace palvex::sync
