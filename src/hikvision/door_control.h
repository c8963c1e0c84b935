// The remote door command of a terminal (door 1 only).
#pragma once

#include <string>
#include <string_view>

#include "hikvision/client.h"
#include "util/result.h"

namespace palvex::hikvision {

// The RemoteControlDoor document for one command ("open", "close",
// "alwaysOpen", "alwaysClose"): one line, no blanks between elements.
std::string door_document(std::string_view command);

// PUTs the document to door 1. A refusal is "The door command was not
// accepted by the device." (or "Authentication failed").
Status send_door_command(const DeviceConnection& connection, std::string_view command);

}  // namespace palvex::hikvision
