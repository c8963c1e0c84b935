// Small terminal operations that keep a terminal usable by the desk: who it
// is, its clock, and this computer as its HTTP event host.
#pragma once

#include <string>
#include <string_view>

#include "hikvision/client.h"
#include "util/result.h"
#include "util/time.h"

namespace palvex::hikvision {

// What deviceInfo tells; every field empty when the terminal did not send it.
struct DeviceIdentity {
  std::string model;
  std::string serial_number;
  std::string mac_address;
  std::string firmware;
  std::string device_name;
};

// GET /ISAPI/System/deviceInfo, read as JSON or XML.
Result<DeviceIdentity> read_device_info(const DeviceConnection& connection);

// Sets the terminal's clock to this computer's local time and zone.
Status set_device_time(const DeviceConnection& connection);

// The clock document for a local time (its own offset gives the zone).
std::string clock_document(const util::OffsetDateTime& local_time);

// Registers this computer (`local_ip`, IPv4 or IPv6) as the terminal's event
// host and sets the access-control display keys the desk relies on. An
// empty, "0.0.0.0" or "::" address does nothing.
Status configure_device_listener(const DeviceConnection& connection, std::string_view local_ip);

// The event-host document for a local address; an IPv6 address goes into
// ipv6Address, an IPv4 one into ipAddress.
std::string event_host_document(std::string_view local_ip);

// The AcsCfg document to write back for the body the terminal returned.
std::string updated_acs_cfg(std::string_view read_body);

// This computer's address toward `host` (an address or a host name, an IPv6
// literal with or without brackets), of the family the host resolves to: a
// UDP socket of that family is connected to it, which sends nothing. Empty
// when it cannot be found.
std::string local_ip_toward(std::string_view host);

}  // namespace palvex::hikvision
