// The HTTP event listener that terminals post their event notifications to.
#pragma once

#include "app_state.h"

namespace palvex::hikvision {

// Body of "palvex-device-listen": accepts connections until the process ends.
void run_event_listener(SharedState state);

}  // namespace palvex::hikvision
