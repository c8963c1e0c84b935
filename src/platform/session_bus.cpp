/*
 * Finds the address of a session bus that is already there and opens a private connection to it.
 */
#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace palvex::platform {

std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime folder is ignored, just like a missing one.
  if (!runtime || *runtime != '/') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  // Checks that the path is a socket, not that a bus answers on it; connecting can still fail.
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

GDBusConnection* connect_session_bus() {
  std::optional<std::string> address = session_bus_address();
  if (!address) return nullptr;
  // The message-bus flag makes GIO introduce itself to the bus, which ordinary bus calls need.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* error = nullptr;
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
  g_clear_error(&error);
  return connection;
}

}  // namespace palvex::platform
