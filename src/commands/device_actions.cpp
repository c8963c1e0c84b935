/*
 * Carries out an operator's actions on one saved terminal: moving the door, setting the clock,
 * reading one person, pushing members and pulling events. Each action checks the session first,
 * then takes what it needs from the database. The door, clock and person actions build a
 * connection from the stored address and sealed password, while the push and the pull hand the
 * device id to the sync layer. The helpers take the database lock themselves, so call them without
 * holding it. It is not held here while a terminal is being contacted, and is taken again
 * afterwards for the bookkeeping.
 */
#include "commands/device_actions.h"

#include <array>
#include <vector>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/device_identity.h"
#include "commands/member_commands.h"
#include "db/store.h"
#include "hikvision/device_setup.h"
#include "hikvision/door_control.h"
#include "logging/logging.h"
#include "sync/device_status.h"
#include "sync/member_delivery.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

// Keys are the spellings accepted from the page, and the first value is the command sent. For
// example, "always_open" is sent as "alwaysOpen", audited as kDoorOpened and answered "Door
// opened.", just as plain "open" is.
constexpr std::array<std::pair<std::string_view, DoorAction>, 6> kDoorTable = {{
    {"open", {"open", audit_action::kDoorOpened, "Door opened."}},
    {"close", {"close", audit_action::kDoorClosed, "Door closed."}},
    {"alwaysOpen", {"alwaysOpen", audit_action::kDoorOpened, "Door opened."}},
    {"always_open", {"alwaysOpen", audit_action::kDoorOpened, "Door opened."}},
    {"alwaysClose", {"alwaysClose", audit_action::kDoorClosed, "Door closed."}},
    {"always_close", {"alwaysClose", audit_action::kDoorClosed, "Door closed."}},
}};

// The loaded address carries the device id but no password, which makes load_device_connection
// fall back to the sealed password in the row. An id without a row ends in the no-rows error.
Result<hikvision::DeviceConnection> saved_connection(const SharedState& state, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(DeviceTestInput address, load_device_address(*state, device_id));
  return load_device_connection(state, address);
}

// UNION drops duplicates, so a member found in both halves is pushed once. The second half adds
// members marked deleted that are still listed for this terminal. The ids are collected first so
// that the lock is released before the slow deliveries begin.
Result<std::vector<int64_t>> members_to_push(AppState& state, int64_t device_id) {
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT palvex_user_id FROM members WHERE deleted = 0 "
                                    "UNION SELECT palvex_user_id FROM device_members WHERE device_id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  std::vector<int64_t> ids;
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    PV_ASSIGN_OR_RETURN(int64_t id, stmt.get_int64(0));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::optional<DoorAction> door_action_for(std::string_view action) {
  const std::string_view trimmed = util::trim_unicode(action);
  for (const auto& [name, door] : kDoorTable) {
    if (name == trimmed) return door;
  }
  return std::nullopt;
}

nlohmann::ordered_json person_lookup_json(const PersonLookup& lookup) {
  nlohmann::ordered_json out;
  out["found"] = lookup.info.found;
  out["employee_no"] = lookup.employee_no;
  out["name"] = nullable_text(lookup.info.name);
  out["face"] = enrolment_text(lookup.info.face_count);
  out["fingerprint"] = enrolment_text(lookup.info.fingerprint_count);
  // A state the terminal did not give goes out as JSON null, which keeps it distinct from false.
  out["access_enabled"] = lookup.info.enabled ? nlohmann::ordered_json(*lookup.info.enabled) : nullptr;
  return out;
}

nlohmann::ordered_json member_sync_counts_json(const MemberSyncCounts& counts) {
  nlohmann::ordered_json out;
  out["synced"] = counts.synced;
  out["failed"] = counts.failed;
  return out;
}

nlohmann::ordered_json pull_summary_json(const sync::PollSummary& summary) {
  nlohmann::ordered_json out;
  out["fetched"] = summary.fetched;
  out["attendance_created"] = summary.recorded;
  out["duplicates"] = summary.duplicates;
  return out;
}

Result<std::string> control_device_door(const SharedState& state, std::string_view session_token, int64_t device_id,
                                        std::string_view action) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection, saved_connection(state, device_id));
  // Checked before anything is sent, so an unknown action never reaches the terminal. An unknown
  // device id has already failed by now and is reported first.
  const std::optional<DoorAction> door = door_action_for(action);
  if (!door) return new_app_error("Choose open or close.");
  PV_RETURN_IF_ERROR(hikvision::send_door_command(connection, door->command));
  // The door has moved: that is the answer whatever the bookkeeping does.
  Status recorded = [&]() -> Status {
    // Inside the lambda the macros return to `recorded` and not to the page. If marking the
    // terminal online fails, the audit row is not attempted either.
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(sync::mark_device_online(*conn, device_id));
    return write_audit(*conn, session.user_id, door->audit_action, "device", std::to_string(device_id),
                       std::nullopt);
  }();
  if (!recorded.ok()) {
    logging::error(logging::kTargetCommands, "door command could not be recorded",
                   {{"device_id", device_id}, {"error", error_text(recorded.error())}});
  }
  return std::string(door->reply);
}

Result<std::string> sync_device_time(const SharedState& state, std::string_view session_token, int64_t device_id) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  // Loaded separately, not through saved_connection, because the address is needed again below to
  // find this computer's IP address on the route to the terminal.
  PV_ASSIGN_OR_RETURN(DeviceTestInput address, load_device_address(*state, device_id));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection, load_device_connection(state, address));
  // A failure here returns before the listener is configured and before any time is recorded, so
  // the stored time stands for a clock that was really set.
  PV_RETURN_IF_ERROR(hikvision::set_device_time(connection));
  (void)hikvision::configure_device_listener(connection, hikvision::local_ip_toward(address.ip_address));
  {
    auto conn = state->db_conn.lock();
    // The key is the prefix followed by the id, such as the prefix and "5" for terminal 5.
    // remove_device_rows builds the same key to delete it, so both must change together.
    PV_RETURN_IF_ERROR(db::write_device_sync_state(
        *conn, device_id, std::string(sync::kDeviceTimeSyncedKey) + std::to_string(device_id), util::now_rfc3339()));
  }
  return std::string("Device time updated to this computer's clock.");
}

Result<PersonLookup> lookup_device_person(const SharedState& state, std::string_view session_token,
                                          int64_t device_id, std::string_view employee_no) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection, saved_connection(state, device_id));
  PersonLookup lookup;
  // The trimmed number is both what the terminal is asked for and what the reply shows, so the
  // page sees the number that was really looked up.
  lookup.employee_no = std::string(util::trim_unicode(employee_no));
  PV_ASSIGN_OR_RETURN(lookup.info, hikvision::read_device_user(connection, lookup.employee_no));
  return lookup;
}

Result<MemberSyncCounts> sync_device_members(const SharedState& state, std::string_view session_token,
                                             int64_t device_id) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(*state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(std::vector<int64_t> ids, members_to_push(*state, device_id));
  MemberSyncCounts counts;
  bool unreachable = false;
  for (int64_t id : ids) {
    // With ten members and the terminal going offline at the fourth, three count as synced, the
    // fourth fails, and the other six are counted here without contact: synced 3, failed 7. An
    // error that is not an offline error costs only its own member, and the loop goes on.
    if (unreachable) {
      ++counts.failed;
      continue;
    }
    Status delivered = sync::deliver_member_to_device(state, id, device_id);
    if (delivered.ok()) {
      ++counts.synced;
      continue;
    }
    ++counts.failed;
    // Each further member would wait out the same time-outs.
    unreachable = hikvision::is_offline_error(delivered.error());
  }
  // The push is audited whatever the counts are, even for an empty list. Unlike in the door
  // command, a failed audit write is returned as the error in place of the counts.
  auto conn = state->db_conn.lock();
  PV_RETURN_IF_ERROR(write_audit(*conn, session.user_id, audit_action::kManualMemberSync, "device",
                                 std::to_string(device_id), std::nullopt));
  return counts;
}

Result<sync::PollSummary> pull_device_events(const SharedState& state, std::string_view session_token,
                                             int64_t device_id) {
  PV_RETURN_IF_ERROR(auth::require_session(*state, session_token, {.touch = true}));
  return sync::poll_device(state, device_id);
}

}  // namespace palvex::commands
