/*
 * Asks a terminal who it is and fills one identity record from the reply. HTTP failures and
 * unusable bodies are turned into errors first; what remains goes through the JSON reader or, when
 * it does not parse as JSON, the XML reader. Both readers leave a field empty when nothing was
 * sent for it, and the final check relies on that.
 */
#include <nlohmann/json.hpp>

#include "hikvision/device_setup.h"
#include "util/json_field.h"
#include "util/text.h"
#include "util/xml_text.h"
#include "util/bounded_json.h"

namespace palvex::hikvision {

namespace {

DeviceIdentity identity_from_json(const nlohmann::json& document) {
  // The fields may sit inside a "DeviceInfo" object or directly at the top level; both shapes are
  // read the same way.
  const nlohmann::json& info =
      document.is_object() && document.contains("DeviceInfo") ? document["DeviceInfo"] : document;
  DeviceIdentity identity;
  identity.model = util::first_text_field(info, {"model", "deviceModel"});
  identity.serial_number = util::first_text_field(info, {"serialNumber", "serialNo"});
  identity.mac_address = util::first_text_field(info, {"macAddress"});
  identity.firmware = util::first_text_field(info, {"firmwareVersion", "firmwareReleasedDate"});
  identity.device_name = util::first_text_field(info, {"deviceName"});
  return identity;
}

DeviceIdentity identity_from_xml(std::string_view body) {
  auto text = [&](std::string_view name) { return util::xml_element_text(body, name).value_or(""); };
  DeviceIdentity identity;
  identity.model = text("model");
  identity.serial_number = text("serialNumber");
  identity.mac_address = text("macAddress");
  identity.firmware = text("firmwareVersion");
  // The release date stands in only when no firmware version came, the same preference the JSON
  // reader gives by its name order.
  if (identity.firmware.empty()) identity.firmware = text("firmwareReleasedDate");
  identity.device_name = text("deviceName");
  return identity;
}

}  // namespace

Result<DeviceIdentity> read_device_info(const DeviceConnection& connection) {
  PV_ASSIGN_OR_RETURN(IsapiResponse response, isapi_request(connection, "GET", "/ISAPI/System/deviceInfo", std::nullopt));
  // Tested before the general status range, so that wrong credentials get their own message
  // instead of "HTTP error".
  if (response.status == 401) return new_app_error("Authentication failed", "HTTP 401");
  if (response.status < 200 || response.status > 299) {
    return app_error_with_detail("HTTP error", "HTTP " + std::to_string(response.status));
  }
  if (util::trim_unicode(response.body).empty() || response.body.find('<') == std::string::npos) {
    return app_error_with_detail("Invalid ISAPI response", summarize_body(response.body));
  }
  const std::optional<nlohmann::json> document = util::parse_bounded_json(response.body);
  DeviceIdentity identity = document ? identity_from_json(*document) : identity_from_xml(response.body);
  // A well-formed reply about something else leaves these three fields empty and is refused here.
  // A serial number or device name alone does not count as an identity.
  if (identity.model.empty() && identity.mac_address.empty() && identity.firmware.empty()) {
    return app_error_with_detail("XML parsing error", summarize_body(response.body));
  }
  return identity;
}

}  // namespace palvex::hikvision
