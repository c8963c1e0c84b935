// Who delivered a terminal event, and the reference that identifies the
// event across its deliveries (listener, alert stream, event pull).
//
// An event is named by the physical terminal and its serial in that
// terminal's log: "terminal:{serial number}:serial:{n}". The unit's own
// serial number (deviceInfo) stays the same whichever row it is saved under,
// when a row id is reused after a removal, and when it is removed and added
// again. Until the unit has been reached once its row stands in for it
// ("row:{device_uuid}:..."), and those references take the unit's name as
// soon as the row learns it. A log that was reset numbers its scans from 1
// again: each reset starts a new log of the unit, ":log:{n}" after its name,
// when the pull finds the log reset, a pushed scan arrives at a serial the
// desk holds with another scan, or one at or below the floor that the desk
// holds nowhere was logged after the floor's scan.
//
// Rows written before carry "device:{id}:serial:{n}" or, older still,
// "serial:{n}" (and "event:..." for events without a serial); they are
// matched for their own row, and for the other rows of the same unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "hikvision/access_event.h"
#include "util/result.h"

namespace palvex::hikvision {

// A terminal row and the unit it names.
struct TerminalIdentity {
  int64_t device_id = 0;
  std::string device_uuid;
  std::string serial_number;  // empty until the unit has been reached
};

// What the desk knows of one terminal's event log. The floor moves only over
// serials the pull found in the log and stored, never over pushed ones, so a
// serial below it is stored and one above it is pulled by a later poll.
struct EventLogState {
  int64_t log = 0;               // how many resets of the log the desk has seen
  std::optional<int64_t> floor;  // none: the log was never pulled
  std::string floor_time;        // the time the log gave the floor's event
  // A log that a pushed scan opened keeps the floor of the log it replaced
  // until a pull has read the terminal's log: the pull confirms the reset,
  // or goes on from that floor when there was none.
  std::optional<int64_t> replaced_floor;
  std::string replaced_floor_time;
};

// The identity of a row; a missing row is the database's no-rows error.
Result<TerminalIdentity> load_terminal_identity(db::Connection& conn, int64_t device_id);

// "terminal:{serial number}" once it is known, else "row:{device_uuid}".
std::string terminal_key(const TerminalIdentity& identity);

// What every reference in the given log of a terminal begins with.
std::string reference_prefix(const TerminalIdentity& identity, int64_t log);

// The reference of an event in the given log of a terminal.
std::string source_reference(const TerminalIdentity& identity, int64_t log, const AccessEvent& event);

// The form without the terminal: "serial:{n}", or
// "event:{employee_no}:{event_time}:{major}:{minor}" without a serial.
std::string legacy_source_reference(const AccessEvent& event);

// The log state of a terminal, kept in sync_state as "event_log_{key}". A
// terminal the desk has never pulled under this identity starts from the
// floor an earlier version stored for the row ("device_last_serial_{id}"),
// which the first write replaces. One primary-key read or two.
Result<EventLogState> read_event_log_state(db::Connection& conn, const TerminalIdentity& identity);
Status write_event_log_state(db::Connection& conn, const TerminalIdentity& identity, const EventLogState& state);

// Forgets the event log state a removed row kept for itself: the state under
// its row name and the floor an earlier version kept under its id (which a
// later row with the same id would otherwise start from). The state of its
// unit stays with the unit's events. The caller holds the lock.
Status forget_row_event_log(db::Connection& conn, const TerminalIdentity& row);

// A row has just learned its unit's serial number: the events it recorded
// under the row take the unit's name (in the unit's current log), and the
// row's log state becomes the unit's unless the unit has one already. The
// caller holds the lock, inside a transaction.
Status adopt_terminal_serial(db::Connection& conn, const TerminalIdentity& row, const std::string& serial_number);

}  // namespace palvex::hikvision
