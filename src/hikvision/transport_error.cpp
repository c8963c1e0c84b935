#include <atomic>
#include <cerrno>

#include "hikvision/transport.h"
#include "local_network/local_network.h"
#include "util/redact.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

// Set by the first routing refusal of the run: the settings pane opens once.
std::atomic<bool> g_route_refusal_seen{false};

}  // namespace

AppError map_terminal_transport_error(const TransportError& error) {
  if (error.code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    return new_app_error("Terminal certificate changed",
                         "The terminal presented a different certificate from the one trusted when it was "
                         "first reached. Remove the device and add it again only if the change is expected.");
  }
  std::string text = util::redact_secrets(error.text());
  // On Linux "no route to host" is an ordinary routing failure; the
  // permission flow is still told, and does nothing here.
  if (error.os_errno == EHOSTUNREACH || util::ascii_lowercase(text).find("no route to host") != std::string::npos) {
    local_network::request_local_network_permission();
    if (!g_route_refusal_seen.exchange(true)) local_network::open_local_network_pane();
  }
  return app_error_with_detail("Network unreachable", std::move(text));
}

}  // namespace palvex::hikvision
