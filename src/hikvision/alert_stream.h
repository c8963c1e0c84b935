// One long-lived alert stream per active terminal.
#pragma once

#include "app_state.h"

namespace palvex::hikvision {

// Body of "palvex-alert-streams".
void supervise_alert_streams(SharedState state);

}  // namespace palvex::hikvision
