// Acting on a saved terminal from the devices view: the door, the clock, one
// person record, a push of every member and a pull of missed events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "hikvision/person.h"
#include "sync/device_poll.h"
#include "util/result.h"

namespace palvex::commands {

// One row of the door table: what is sent, audited and answered.
struct DoorAction {
  std::string_view command;
  std::string_view audit_action;
  std::string_view reply;
};

// The door action for the page's `action` (trimmed, case counts); none for
// anything the table does not name.
std::optional<DoorAction> door_action_for(std::string_view action);

struct PersonLookup {
  hikvision::DeviceUserInfo info;
  std::string employee_no;
};
nlohmann::ordered_json person_lookup_json(const PersonLookup& lookup);

struct MemberSyncCounts {
  int64_t synced = 0;
  int64_t failed = 0;
};
nlohmann::ordered_json member_sync_counts_json(const MemberSyncCounts& counts);
nlohmann::ordered_json pull_summary_json(const sync::PollSummary& summary);

// Sends the door command; once the door has moved the answer is its success,
// even when the status or audit write fails (that is logged at ERROR).
Result<std::string> control_device_door(const SharedState& state, std::string_view session_token, int64_t device_id,
                                        std::string_view action);
// Sets the terminal's clock, registers this computer as its event host (the
// outcome of that is ignored) and records when the clock was set.
Result<std::string> sync_device_time(const SharedState& state, std::string_view session_token, int64_t device_id);
Result<PersonLookup> lookup_device_person(const SharedState& state, std::string_view session_token,
                                          int64_t device_id, std::string_view employee_no);
// Pushes every cached member and every member the terminal holds, one after
// another. Once the terminal cannot be reached, the rest count as failed
// without contacting it.
Result<MemberSyncCounts> sync_device_members(const SharedState& state, std::string_view session_token,
                                             int64_t device_id);
Result<sync::PollSummary> pull_device_events(const SharedState& state, std::string_view session_token,
                                             int64_t device_id);

}  // namespace palvex::commands
