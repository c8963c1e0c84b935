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

// Registers this computer (`local_ip`) as the terminal's event host and sets
// the access-control display keys the desk relies on. An empty or "0.0.0.0"
// address does nothing.
Status configure_device_listener(const DeviceConnection& connection, std::string_view local_ip);

// The event-host document for a local address.
std::string event_host_document(std::string_view local_ip);

// The AcsCfg document to write back for the body the terminal returned.
std::string updated_acs_cfg(std::string_view read_body);

// This computer's address toward `host` (a UDP connect sends nothing);
// empty when it cannot be found.
std::string local_ip_toward(std::string_view host);

}  // namespace palvex::hikvision
