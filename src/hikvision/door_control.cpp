/*
 * Wraps a door command in its XML document and sends it to door 1 with a PUT.
 */
#include "hikvision/door_control.h"

namespace palvex::hikvision {

std::string door_document(std::string_view command) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RemoteControlDoor version=\"2.0\" "
         "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><cmd>" +
         std::string(command) + "</cmd></RemoteControlDoor>";
}

Status send_door_command(const DeviceConnection& connection, std::string_view command) {
  // A transport or Digest failure returns from here with its own error; the message below is for
  // replies the terminal did send.
  PV_ASSIGN_OR_RETURN(IsapiResponse reply, isapi_request(connection, "PUT", "/ISAPI/AccessControl/RemoteControl/door/1",
                                                         door_document(command)));
  return check_isapi_response(reply, "The door command was not accepted by the device.");
}

}  // namespace palvex::hikvision
