#include "sync/device_poll.h"

#include <string>
#include <vector>

#include "db/store.h"
#include "hikvision/client.h"
#include "hikvision/device_setup.h"
#include "hikvision/event_pull.h"
#include "hikvision/event_reference.h"
#include "hikvision/pin_store.h"
#include "hikvision/record_event.h"
#include "hikvision/saved_connection.h"
#include "logging/logging.h"
#include "sync/device_status.h"
#include "util/decimal.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

constexpr int64_t kClockEverySeconds = 3600;
constexpr int64_t kEventHostEverySeconds = 300;

std::string device_key(std::string_view prefix, int64_t device_id) {
  return std::string(prefix) + std::to_string(device_id);
}

bool due(std::optional<int64_t> stored, int64_t every) { return !stored || util::unix_now() > *stored + every; }

// A stored serial: decimal digits only; anything else counts as none.
int64_t stored_serial(const std::optional<std::string>& text) {
  if (!text || text->size() > 18) return 0;
  return static_cast<int64_t>(util::parse_unsigned_decimal(*text).value_or(0));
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
  (void)db::write_sync_state(*conn, device_key(prefix, device_id), util::now_rfc3339());
}

Status check_identity(const db::DeviceRecord& device, const hikvision::DeviceIdentity& identity) {
  if (device.serial_number && !device.serial_number->empty() && !identity.serial_number.empty() &&
      *device.serial_number != identity.serial_number) {
    return app_error_with_detail("The device at this address does not match the saved serial number.",
                                 "saved " + *device.serial_number + ", found " + identity.serial_number);
  }
  return ok_status();
}

Status store_identity(AppState& state, int64_t device_id, const hikvision::DeviceIdentity& identity) {
  const std::string now = util::now_rfc3339();
  auto conn = state.db_conn.lock();
  return conn->execute(
      "UPDATE devices SET model = ?1, "
      "serial_number = CASE WHEN ?2 = '' THEN serial_number ELSE ?2 END, "
      "mac_address = CASE WHEN ?3 = '' THEN mac_address ELSE ?3 END, "
      "firmware = ?4, connection_status = 'online', last_seen_at = ?5, updated_at = ?5 WHERE id = ?6",
      identity.model, identity.serial_number, identity.mac_address, identity.firmware, now, device_id);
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

Result<int64_t> event_pull_floor(db::Connection& conn, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                      db::read_sync_state(conn, device_key(kDeviceLastSerialKey, device_id)));
  PV_ASSIGN_OR_RETURN(int64_t recorded, hikvision::last_device_serial(conn, device_id));
  return std::max(stored_serial(stored), recorded);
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
  PV_RETURN_IF_ERROR(check_identity(*device, identity));
  PV_RETURN_IF_ERROR(store_identity(*state, device_id, identity));
  PV_RETURN_IF_ERROR(refresh_terminal_setup(*state, *device, connection));

  // A failed floor read must not restart the pull from nothing: old events
  // would come back as new visits.
  int64_t floor = 0;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(floor, event_pull_floor(*conn, device_id));
  }
  Result<std::vector<hikvision::AccessEvent>> pulled = hikvision::search_acs_events(connection, floor);
  if (!pulled.ok()) {
    logging::warn(logging::kTargetSync, "device events were not read",
                  {{"device_id", device_id}, {"message", pulled.error().message}, {"detail", pulled.error().detail}});
    return std::move(pulled).error();
  }

  PollSummary summary;
  summary.fetched = pulled->size();
  int64_t max_serial = floor;
  for (hikvision::AccessEvent& event : *pulled) {
    if (event.serial_no) max_serial = std::max(max_serial, *event.serial_no);
    Result<hikvision::RecordOutcome> outcome =
        hikvision::record_access_event(*state, device_id, device->direction, std::move(event));
    if (!outcome.ok()) {
      logging::error(logging::kTargetSync, "attendance event was not stored", {{"detail", outcome.error().detail}});
      continue;
    }
    if (*outcome == hikvision::RecordOutcome::Recorded) ++summary.recorded;
    else if (*outcome == hikvision::RecordOutcome::AlreadyRecorded) ++summary.duplicates;
  }

  {
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(db::write_sync_state(*conn, device_key(kDeviceEventsSinceKey, device_id), util::now_rfc3339()));
    if (max_serial > floor)
      PV_RETURN_IF_ERROR(
          db::write_sync_state(*conn, device_key(kDeviceLastSerialKey, device_id), std::to_string(max_serial)));
  }
  logging::info(logging::kTargetSync, "device events processed",
                {{"device_id", device_id},
                 {"fetched", summary.fetched},
                 {"created", summary.recorded},
                 {"duplicates", summary.duplicates},
                 {"after_serial", floor},
                 {"max_serial", max_serial}});
  return summary;
}

}  // namespace palvex::sync
