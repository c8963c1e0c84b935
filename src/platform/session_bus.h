// The user's session bus, found the way the toolkit finds it but never
// started on demand: a desk without a bus must not spawn one.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace palvex::platform {

// DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus when it
// exists; none otherwise.
std::optional<std::string> session_bus_address();

// A new connection to that bus (the caller unrefs it), or null.
GDBusConnection* connect_session_bus();

}  // namespace palvex::platform
