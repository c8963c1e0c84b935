#include "sync/device_poll.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "hikvision/client.h"
#include "hikvision/device_setup.h"
#include "hikvision/event_pull.h"
#include "hikvision/event_reference.h"
#include "hikvision/logged_event.h"
#include "hikvision/pin_store.h"
#include "hikvision/record_event.h"
#include "hikvision/saved_connection.h"
#include "hikvision/terminal_identity.h"
#include "logging/logging.h"
#include "sync/device_status.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

constexpr int64_t kClockEverySeconds = 3600;
constexpr int64_t kEventHostEverySeconds = 300;

std::string device_key(std::string_view prefix, int64_t device_id) {
  return std::string(prefix) + std::to_string(device_id);
}

bool due(std::optional<int64_t> stored, int64_t every) { return !stored || util::unix_now() > *stored + every; }

// A log's serials only grow, so a log whose newest serial lies below the
// floor, or whose entry at the floor is another event than the one stored
// there, was cleared or reset since the last pull.
bool log_was_reset(const hikvision::EventLogState& log, const hikvision::EventLogRead& read) {
  if (!log.floor) return false;
  if (read.newest_serial && *read.newest_serial < *log.floor) return true;
  return read.floor_entry && read.floor_entry->serial_no == log.floor && !log.floor_time.empty() &&
         !hikvision::same_logged_time(log.floor_time, read.floor_entry->event_time);
}

// Writes the log state a pull settled on, unless the state moved on since
// the pull read it (a push started another log): gives whether it was
// written.
Result<bool> replace_log_state(db::Connection& conn, const hikvision::TerminalIdentity& terminal,
                               const hikvision::EventLogState& read, const hikvision::EventLogState& next) {
  PV_ASSIGN_OR_RETURN(hikvision::EventLogState current, hikvision::read_event_log_state(conn, terminal));
  if (current.log != read.log || current.replaced_floor != read.replaced_floor) return false;
  PV_RETURN_IF_ERROR(hikvision::write_event_log_state(conn, terminal, next));
  return true;
}

// What the first read of a pull settles about the log: a reset it shows
// starts the next log (caught up from its start); a log that a push took for
// reset (read from the floor it replaced) is confirmed, or goes on from that
// floor when the terminal's log shows no reset. None: the state stands.
std::optional<hikvision::EventLogState> settled_log_state(int64_t device_id, const hikvision::EventLogState& log,
                                                          const hikvision::EventLogRead& read) {
  if (log.replaced_floor) {
    const hikvision::EventLogState replaced{log.log, log.replaced_floor, log.replaced_floor_time, {}, {}};
    if (log_was_reset(replaced, read)) return hikvision::EventLogState{log.log, log.floor, log.floor_time, {}, {}};
    logging::warn(logging::kTargetSync, "device event log reset was not confirmed",
                  {{"device_id", device_id}, {"log", log.log}, {"floor", *log.replaced_floor}});
    return replaced;
  }
  if (!log_was_reset(log, read)) return std::nullopt;
  logging::warn(logging::kTargetSync, "device event log was reset", {{"device_id", device_id}, {"log", log.log + 1}});
  return hikvision::EventLogState{log.log + 1, 0, "", {}, {}};
}

// Writes the floor the pull reached, unless a pull running beside this one
// got further or the log was found reset meanwhile.
Status advance_floor(db::Connection& conn, const hikvision::TerminalIdentity& terminal, const hikvision::EventLogState& pulled_from,
                     const hikvision::EventLogState& reached) {
  if (reached.floor == pulled_from.floor) return ok_status();
  PV_ASSIGN_OR_RETURN(hikvision::EventLogState current, hikvision::read_event_log_state(conn, terminal));
  if (current.log != pulled_from.log) return ok_status();
  if (current.floor && *current.floor >= *reached.floor) return ok_status();
  return hikvision::write_event_log_state(conn, terminal, reached);
}

Result<std::optional<int64_t>> stored_time(AppState& state, std::string_view prefix, int64_t device_id) {
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(std::optional<std::string> text, db::read_sync_state(*conn, device_key(prefix, device_id)));
  if (!text) return std::optional<int64_t>();
  return util::timestamp_seconds(*text);
}

// Marks a periodic step done; a failed write only makes it due again.
void stamp(AppState& state, std::string_view prefix, int64_t device_id) {
  auto conn = state.db_conn.lock();
  (void)db::write_device_sync_state(*conn, device_id, device_key(prefix, device_id), util::now_rfc3339());
}

// Clock and event host, each when due; refusals are tried again next time.
Status refresh_terminal_setup(AppState& state, const db::DeviceRecord& device,
                              const hikvision::DeviceConnection& connection) {
  PV_ASSIGN_OR_RETURN(std::optional<int64_t> clock_set, stored_time(state, kDeviceTimeSyncedKey, device.id));
  if (time_sync_due(clock_set) && hikvision::set_device_time(connection).ok())
    stamp(state, kDeviceTimeSyncedKey, device.id);

  PV_ASSIGN_OR_RETURN(std::optional<int64_t> host_set, stored_time(state, kDeviceListenConfiguredKey, device.id));
  if (listener_config_due(host_set)) {
    const std::string local_ip = hikvision::local_ip_toward(device.ip_address);
    if (hikvision::configure_device_listener(connection, local_ip).ok())
      stamp(state, kDeviceListenConfiguredKey, device.id);
  }
  return ok_status();
}

}  // namespace

bool time_sync_due(std::optional<int64_t> stored_unix_seconds) { return due(stored_unix_seconds, kClockEverySeconds); }

bool listener_config_due(std::optional<int64_t> stored_unix_seconds) {
  return due(stored_unix_seconds, kEventHostEverySeconds);
}

Result<PollSummary> poll_device(const SharedState& state, int64_t device_id) {
  std::optional<db::DeviceRecord> device;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(device, db::load_device_record(*conn, device_id));
  }
  if (!device) return new_app_error("That device could not be found.");
  PV_ASSIGN_OR_RETURN(hikvision::DeviceConnection connection,
                      hikvision::stored_device_connection(state->data_key, *device, hikvision::database_pin_store(state)));
  PV_ASSIGN_OR_RETURN(hikvision::DeviceIdentity identity, hikvision::read_device_info(connection));
  PV_RETURN_IF_ERROR(hikvision::confirm_terminal_identity(*state, device_id, identity));
  PV_RETURN_IF_ERROR(refresh_terminal_setup(*state, *device, connection));

  // A failed read of the log state must not restart the pull from nothing:
  // old events would come back as new visits.
  hikvision::TerminalIdentity terminal;
  hikvision::EventLogState log;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(terminal, hikvision::load_terminal_identity(*conn, device_id));
    PV_ASSIGN_OR_RETURN(log, hikvision::read_event_log_state(*conn, terminal));
  }
  Result<hikvision::EventLogRead> pulled =
      hikvision::search_acs_events(connection, log.replaced_floor ? log.replaced_floor : log.floor);
  std::optional<hikvision::EventLogState> settled;
  if (pulled.ok()) settled = settled_log_state(device_id, log, *pulled);
  if (settled) {
    {
      auto conn = state->db_conn.lock();
      PV_ASSIGN_OR_RETURN(bool written, replace_log_state(*conn, terminal, log, *settled));
      // A push started another log meanwhile: the next poll reads from there.
      if (!written) return PollSummary{};
    }
    const bool read_from_there = settled->floor == (log.replaced_floor ? log.replaced_floor : log.floor);
    log = *settled;
    if (!read_from_there) pulled = hikvision::search_acs_events(connection, log.floor);
  }
  if (!pulled.ok()) {
    logging::warn(logging::kTargetSync, "device events were not read",
                  {{"device_id", device_id}, {"message", pulled.error().message}, {"detail", pulled.error().detail}});
    return std::move(pulled).error();
  }

  PollSummary summary;
  summary.fetched = pulled->events.size();
  const std::optional<int64_t> after_serial = log.floor;
  int64_t max_serial = log.floor.value_or(0);
  // The floor moves over the pulled serials up to the first one that could
  // not be stored; that one is pulled again next time.
  hikvision::EventLogState reached = log;
  bool unbroken = true;
  for (hikvision::AccessEvent& event : pulled->events) {
    const std::optional<int64_t> serial = event.serial_no;
    const std::string time = event.event_time;
    if (serial) max_serial = std::max(max_serial, *serial);
    Result<hikvision::RecordOutcome> outcome = hikvision::record_access_event(
        *state, device_id, device->direction, std::move(event), hikvision::EventOrigin::Pulled, log.log);
    if (!outcome.ok()) {
      unbroken = false;
      logging::error(logging::kTargetSync, "attendance event was not stored", {{"detail", outcome.error().detail}});
      continue;
    }
    if (unbroken && serial) {
      reached.floor = *serial;
      reached.floor_time = time;
    }
    if (*outcome == hikvision::RecordOutcome::Recorded) ++summary.recorded;
    else if (*outcome == hikvision::RecordOutcome::AlreadyRecorded) ++summary.duplicates;
  }

  {
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(db::write_device_sync_state(*conn, device_id, device_key(kDeviceEventsSinceKey, device_id),
                                                   util::now_rfc3339()));
    PV_RETURN_IF_ERROR(advance_floor(*conn, terminal, log, reached));
  }
  logging::info(logging::kTargetSync, "device events processed",
                {{"device_id", device_id},
                 {"fetched", summary.fetched},
                 {"created", summary.recorded},
                 {"duplicates", summary.duplicates},
                 {"after_serial", after_serial.value_or(0)},
                 {"max_serial", max_serial}});
  return summary;
}

}  // namespace palvex::sync
