// Entry point for event objects that terminals push to the desk (event
// listener and alert streams): find the terminal and the member, record the
// event, and prompt the member's next scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.h"
#include "util/result.h"

namespace palvex::hikvision {

enum class EventChannel { Listener, AlertStream };

// Who delivered an event object. The listener knows only the peer address;
// an alert stream knows its terminal, whatever that terminal's address is now.
struct EventSender {
  EventChannel channel = EventChannel::Listener;
  std::string peer_address;  // listener only
  int64_t device_id = 0;     // alert stream only

  static EventSender listener(std::string peer_address);
  static EventSender alert_stream(int64_t device_id);
};

// Handles one event object. Success also covers objects that are not events,
// events that are not access attempts, and events of no active terminal
// (those are dropped with a DEBUG line). A failure of the recording itself is
// logged at WARN here and does not make the call fail; failures of the
// lookups before it are returned for the caller to log.
Status handle_access_event(const SharedState& state, const EventSender& sender, std::string_view event_object);

}  // namespace palvex::hikvision
