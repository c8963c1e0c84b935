// The native save dialog: GTK's file chooser in save mode, shown on the
// window's thread while the calling command thread waits.
#pragma once

#include <memory>

#include "commands/save_dialog.h"

namespace palvex::platform {

// The dialog for the file commands; modal over the main window when there
// is one. Call from any thread but the window's own blocks only the caller.
std::shared_ptr<commands::SaveDialog> native_save_dialog();

}  // namespace palvex::platform
