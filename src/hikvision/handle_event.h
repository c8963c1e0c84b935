// Entry point for event objects that terminals push to the desk (event
// listener and alert streams): take them in durably, find the terminal and
// the member, record the event, and prompt the member's next scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "db/connection.h"
#include "hikvision/access_event.h"
#include "hikvision/screen_name.h"
#include "util/result.h"

namespace palvex::hikvision {

enum class EventChannel { Listener, AlertStream };

// Who delivered an event object: the terminal's id (the listener matches the
// peer against the terminals' addresses when it accepts the connection; an
// alert stream knows its terminal), or for the listener only the peer
// address, looked up when the event is recorded.
struct EventSender {
  EventChannel channel = EventChannel::Listener;
  std::string peer_address;  // listener only; for logs, and the look-up when no id is known
  std::optional<int64_t> device_id;

  static EventSender listener(std::string peer_address);
  static EventSender listener_terminal(std::string peer_address, int64_t device_id);
  static EventSender alert_stream(int64_t device_id);
};

// True when a pushed event is one the desk records: an access attempt that
// names a person (employee number or name). Nothing is stored of the rest.
bool is_recordable_push(const AccessEvent& event);

// Handles one event object at once, on the main database. Success also
// covers objects that are not events, events that are not access attempts,
// and events of no active terminal (those are dropped with a DEBUG line). A
// failure (lookups or the recording itself) is returned: the event is then
// not stored, and the caller must not tell the terminal otherwise.
Status handle_access_event(const SharedState& state, const EventSender& sender, std::string_view event_object);

// Takes in the recordable event objects of one delivery from the terminal
// `device_id`: committed to the state's event inbox when it has one (then
// recorded later by the recorder), else recorded at once. Success means
// every object is stored durably; on failure none need be, and the sender
// must deliver them again.
Status take_in_pushed_events(const SharedState& state, EventChannel channel, int64_t device_id,
                             std::vector<std::string> event_objects);

// What recording one pushed event under a held lock came to.
struct PushedOutcome {
  bool created = false;
  std::optional<NextScanPrompt> prompt;  // start it once the transaction is committed
};

// Records one pushed event on `conn`, whose lock the caller holds inside an
// open transaction: the terminal and member look-ups, the recording step
// (in a savepoint) and the "attendance prompt processed" line.
// `received_at` stands in for an empty event time.
Result<PushedOutcome> record_pushed_event_locked(db::Connection& conn, const EventSender& sender, AccessEvent event,
                                                 const std::string& received_at);

}  // namespace palvex::hikvision
