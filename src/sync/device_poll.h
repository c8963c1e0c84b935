// The periodic check-up of one terminal: identity and online mark, clock and
// event-host registration when due, and the pull of missed events.
#pragma once

#include <cstdint>
#include <optional>

#include "app_state.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::sync {

struct PollSummary {
  uint64_t fetched = 0;     // events pulled (new to the desk)
  uint64_t recorded = 0;    // of them recorded as new attendance
  uint64_t duplicates = 0;  // of them already recorded or inside the duplicate window
};

// Sync-state key prefixes of a terminal (followed by its id).
inline constexpr std::string_view kDeviceTimeSyncedKey = "device_time_synced_";
inline constexpr std::string_view kDeviceListenConfiguredKey = "device_listen_configured_";
inline constexpr std::string_view kDeviceEventsSinceKey = "device_events_since_";

// Clock due: never set, or set more than an hour ago.
bool time_sync_due(std::optional<int64_t> stored_unix_seconds);
// Event host due: never registered, or more than five minutes ago.
bool listener_config_due(std::optional<int64_t> stored_unix_seconds);

// Polls one terminal: its identity, clock and event host, then the events
// of its log above the floor (event_reference.h); a log found reset is read
// again from its start as the unit's next log. A failed event pull is
// returned as the poll's failure. Holds the database lock only for its
// database steps.
Result<PollSummary> poll_device(const SharedState& state, int64_t device_id);

}  // namespace palvex::sync
