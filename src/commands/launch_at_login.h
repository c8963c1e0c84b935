// Launch at login as saving the settings applies it. The platform layer
// implements it (an XDG autostart entry) and start-up wires it in; left
// empty, the saved flag is only stored.
#pragma once

#include <functional>

#include "util/result.h"

namespace palvex::commands {

struct LaunchAtLogin {
  std::function<Status()> enable;
  std::function<Status()> disable;
};

}  // namespace palvex::commands
