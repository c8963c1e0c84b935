// The reference that identifies one terminal event across its deliveries
// (listener, alert stream, event pull), and the per-terminal serial floor.
//
// References name their terminal ("device:7:serial:42"), because every
// terminal counts its own serial numbers. Rows written before that carry
// "serial:42" or "event:..." alone; they are still matched, but only for
// their own terminal.
#pragma once

#include <cstdint>
#include <string>

#include "db/connection.h"
#include "hikvision/access_event.h"
#include "util/result.h"

namespace palvex::hikvision {

// "device:{id}:" followed by the legacy reference.
std::string source_reference(int64_t device_id, const AccessEvent& event);

// The older form without the terminal: "serial:{n}", or
// "event:{employee_no}:{event_time}:{major}:{minor}" without a serial.
std::string legacy_source_reference(const AccessEvent& event);

// The highest serial number recorded for one terminal (either form), 0 when
// there is none. The event pull starts after it. The caller holds the lock.
Result<int64_t> last_device_serial(db::Connection& conn, int64_t device_id);

}  // namespace palvex::hikvision
