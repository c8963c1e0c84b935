// What a close request of the main window does: close it (the application
// ends with its last window), hide it behind the tray, or minimise it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

namespace palvex::platform {

enum class CloseAction { Close, Hide, Minimize };

// `minimize_to_tray` is none while start-up has not finished. Without a tray
// a hidden window could never come back, so it is minimised instead.
CloseAction close_action(std::optional<bool> minimize_to_tray, bool tray_present);

// Applies `action` to a close request of `window`; true when the close is
// prevented.
bool apply_close_action(GtkWindow* window, CloseAction action);

// Handles every close request of `window` with the action `decide` picks
// when it arrives.
void handle_close_requests(GtkWindow* window, std::function<CloseAction()> decide);

}  // namespace palvex::platform
