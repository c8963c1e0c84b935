// One long-lived alert stream per active terminal: the terminal's events
// arrive on an endless multipart response, also when it cannot reach the
// desk's event listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app_state.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::hikvision {

inline constexpr std::string_view kAlertStreamPath = "/ISAPI/Event/notification/alertStream";

// One terminal as a stream needs it (a row of devices).
struct StreamDevice {
  int64_t id = 0;
  std::string protocol;
  std::string ip_address;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string username;
  std::optional<std::string> encrypted_password;
  bool is_active = false;
  std::string device_uuid;
};

// The select list from devices that map_stream_device_row reads, in order.
inline constexpr std::string_view kStreamDeviceColumns =
    "id, protocol, ip_address, http_port, https_port, username, encrypted_password, is_active, device_uuid";

// Reads the current row of a statement selecting kStreamDeviceColumns.
Result<StreamDevice> map_stream_device_row(const db::Statement& row);

// https_port for protocol "https" (ASCII case ignored), else http_port.
int64_t stream_port(const StreamDevice& device);

// protocol "://" ip_address ":" port, as stored.
std::string stream_endpoint_key(const StreamDevice& device);

// Timings of the streams; tests shorten them.
struct AlertStreamTimings {
  // A stream that sends no byte for this long is dropped (terminals send a
  // heartbeat every few seconds). There is no limit on the whole response.
  std::chrono::milliseconds idle_limit{12000};
  std::chrono::milliseconds connect_limit{5000};
  std::chrono::milliseconds reconnect_delay{3000};
  std::chrono::milliseconds supervisor_pass{10000};
  std::chrono::milliseconds supervisor_retry{5000};
  // How often an open stream reads its terminal's row again: a stream whose
  // row now names another endpoint or account, or is inactive or gone, ends.
  std::chrono::milliseconds row_check_every{1000};
};

// Body of "palvex-alert-streams": every pass starts one stream thread per
// active terminal that has none and whose endpoint no other stream serves.
// Never returns.
void supervise_alert_streams(SharedState state);
void supervise_alert_streams(SharedState state, AlertStreamTimings timings);

// Body of a stream thread "palvex-alert-<id>": before every attempt reads the
// terminal again (address, credentials) and the unit's identity (a row that
// names another unit gets no stream), then registers the desk as event host,
// opens the stream and records every access event for this terminal, for as
// long as the row stays as it was.
// Returns once the terminal is removed, inactive or without a usable
// password, or when `stop` is set; otherwise reconnects after each failure.
void run_alert_stream(const SharedState& state, int64_t device_id, const AlertStreamTimings& timings,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace palvex::hikvision
