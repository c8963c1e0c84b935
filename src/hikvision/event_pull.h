// Reading a terminal's access-event log: an AcsEvent search paged newest
// first, stopped at the last event the desk already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hikvision/access_event.h"
#include "hikvision/client.h"
#include "util/result.h"

namespace palvex::hikvision {

inline constexpr int64_t kAcsPageSize = 30;
// Pages read from the newest end in one search (240 events).
inline constexpr int64_t kAcsNewestPages = 8;

// One page of a search: its entries in reply order (newest first) and the
// terminal's count of all matches and whether more follow, when it sent them.
struct AcsEventPage {
  std::vector<AccessEvent> events;
  std::optional<int64_t> total_matches;
  // responseStatusStrg: "MORE" (true) or "OK"/"NO MATCH" (false); none when absent.
  std::optional<bool> more;
};

// Reads the page starting at a position of the newest-first log.
using AcsPageReader = std::function<Result<AcsEventPage>(int64_t position)>;

// One InfoList entry as an event; the biometric keys never reach `payload`.
AccessEvent access_event_from_entry(const nlohmann::json& entry);

// The search document of one page (compact JSON, keys in byte order).
std::string acs_event_search_document(int64_t position, std::string_view search_id);

// What one read of a terminal's log found.
struct EventLogRead {
  std::vector<AccessEvent> events;         // above the floor, oldest first
  std::optional<int64_t> newest_serial;    // the newest serial the log holds
  std::optional<AccessEvent> floor_entry;  // the newest entry at or below the floor, when one was read
};

// The events above `floor`, oldest first. Without a floor only the 240
// newest are read. With one the result always reaches down to it: when more
// than 240 events are newer, the oldest ~240 above the floor are returned
// and the next read goes on from there, so a long outage is caught up
// without a gap (a floor of 0 catches up a whole log). A failed page fails
// the whole read.
Result<EventLogRead> read_event_log(const AcsPageReader& read_page, std::optional<int64_t> floor);

// read_event_log's events, with 0 for no floor.
Result<std::vector<AccessEvent>> collect_new_events(const AcsPageReader& read_page, int64_t after_serial);

// The AcsEvent search of a terminal through read_event_log.
Result<EventLogRead> search_acs_events(const DeviceConnection& connection, std::optional<int64_t> floor);

}  // namespace palvex::hikvision
