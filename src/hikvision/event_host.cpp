#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "hikvision/device_setup.h"
#include "hikvision/listen.h"
#include "local_network/local_network.h"
#include "util/text.h"
#include "util/bounded_json.h"

namespace palvex::hikvision {

namespace {

// The path terminals post their notifications to (the listener takes any).
constexpr std::string_view kListenerPath = "/palvex/event";
constexpr std::string_view kAcsCfgPath = "/ISAPI/AccessControl/AcsCfg?format=json";

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An IPv6 datagram socket on any address and a port the system picks.
Result<local_network::UdpSocket> bind_any_udp6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return new_app_error("The local address could not be found.", std::strerror(errno));
  local_network::UdpSocket socket(fd);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return new_app_error("The local address could not be found.", std::strerror(errno));
  return socket;
}

// The local address a connected socket sends from, as text; empty when it
// cannot be read.
std::string local_address_of(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  const void* address = local.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (!inet_ntop(local.ss_family, address, text, sizeof text)) return "";
  return text;
}

bool is_ipv6_text(std::string_view address) { return address.find(':') != std::string_view::npos; }

}  // namespace

std::string event_host_document(std::string_view local_ip) {
  // An IPv6 host has an element of its own.
  const std::string address = is_ipv6_text(local_ip)
                                  ? "  <ipv6Address>" + xml_escaped(local_ip) + "</ipv6Address>\n"
                                  : "  <ipAddress>" + xml_escaped(local_ip) + "</ipAddress>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<HttpHostNotification version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n"
         "  <id>1</id>\n"
         "  <url>" + std::string(kListenerPath) + "</url>\n"
         "  <protocolType>HTTP</protocolType>\n"
         "  <parameterFormatType>JSON</parameterFormatType>\n"
         "  <addressingFormatType>ipaddress</addressingFormatType>\n" +
         address +
         "  <portNo>" + std::to_string(kEventListenerPort) + "</portNo>\n"
         "  <httpAuthenticationMethod>none</httpAuthenticationMethod>\n"
         "  <SubscribeEvent>\n"
         "    <heartbeat>5</heartbeat>\n"
         "    <eventMode>all</eventMode>\n"
         "    <EventList>\n"
         "      <Event>\n"
         "        <type>AccessControllerEvent</type>\n"
         "        <minorAlarm></minorAlarm>\n"
         "        <minorException></minorException>\n"
         "        <minorOperation></minorOperation>\n"
         "        <minorEvent></minorEvent>\n"
         "        <pictureURLType>binary</pictureURLType>\n"
         "      </Event>\n"
         "    </EventList>\n"
         "  </SubscribeEvent>\n"
         "</HttpHostNotification>";
}

std::string updated_acs_cfg(std::string_view read_body) {
  // Deeper than any real configuration counts as unreadable: the document is
  // written back below, and writing walks it recursively.
  nlohmann::json document =
      util::parse_bounded_json(read_body).value_or(nlohmann::json{{"AcsCfg", nlohmann::json::object()}});
  if (document.is_object()) {
    auto found = document.find("AcsCfg");
    if (found != document.end() && found->is_object()) {
      nlohmann::json& cfg = *found;
      cfg["showName"] = true;
      cfg["showEmployeeNo"] = false;
      cfg["desensitiseName"] = false;
      cfg["remoteCheckDoorEnabled"] = false;
      cfg["needDeviceCheck"] = false;
      cfg["offlineDevCheckOpenDoorEnabled"] = true;
      cfg["userPassJudgeMode"] = "byAuthResult";
    }
  }
  // Invalid UTF-8 in a terminal's strings is replaced rather than thrown.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status configure_device_listener(const DeviceConnection& connection, std::string_view local_ip) {
  std::string_view address = util::trim_unicode(local_ip);
  if (address.empty() || address == "0.0.0.0" || address == "::") return ok_status();

  PV_ASSIGN_OR_RETURN(IsapiResponse host_reply, isapi_request(connection, "PUT", "/ISAPI/Event/notification/httpHosts/1",
                                                              event_host_document(local_ip)));
  PV_RETURN_IF_ERROR(check_isapi_response(host_reply, "The device event host could not be configured."));

  // An error reply must never be written back as configuration.
  PV_ASSIGN_OR_RETURN(IsapiResponse read, isapi_request(connection, "GET", kAcsCfgPath, std::nullopt));
  PV_RETURN_IF_ERROR(check_isapi_response(read, "Device display settings could not be read."));

  PV_ASSIGN_OR_RETURN(IsapiResponse written,
                      isapi_request(connection, "PUT", kAcsCfgPath, updated_acs_cfg(read.body)));
  return check_isapi_response(written, "Device display settings could not be updated.");
}

std::string local_ip_toward(std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), "80", &hints, &found) != 0) return "";
  std::string local;
  for (addrinfo* entry = found; entry && local.empty(); entry = entry->ai_next) {
    // A socket of the terminal's own family: an IPv6 terminal is reached
    // from, and must be told, an IPv6 address of this computer.
    Result<local_network::UdpSocket> socket =
        entry->ai_family == AF_INET6 ? bind_any_udp6() : local_network::bind_any_udp();
    if (!socket.ok()) continue;
    // A UDP connect only picks the route; nothing is sent.
    if (::connect(socket->fd(), entry->ai_addr, entry->ai_addrlen) != 0) continue;
    local = local_address_of(socket->fd());
  }
  freeaddrinfo(found);
  return local;
}

}  // namespace palvex::hikvision
