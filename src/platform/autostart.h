// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<application identifier>.desktop (the config
// folder defaults to ~/.config). Used by start-up and by save_settings.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace palvex::platform {

// Where the entry lives; fails when neither XDG_CONFIG_HOME nor HOME names
// an absolute folder.
Result<std::filesystem::path> autostart_entry_path();

// Writes the entry (this program, started with no arguments) atomically:
// a temporary file in the same folder renamed over the old one.
Status enable_launch_at_login();
// Removes the entry; an entry that is not there is already disabled.
Status disable_launch_at_login();
// Whether the entry exists and is not hidden.
Result<bool> is_launch_at_login_enabled();

}  // namespace palvex::platform
