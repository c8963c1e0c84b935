// Reading a terminal's identity: testing typed values, reading a saved
// terminal as it is, probing it against its saved serial number, and moving
// it to a new address. Also the shared steps the terminal actions use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "hikvision/client.h"
#include "hikvision/device_setup.h"
#include "util/result.h"

namespace palvex::commands {

// The `device` argument of test_device_connection, and a saved terminal's
// address as load_device_address reads it (password empty, device_id set).
struct DeviceTestInput {
  std::string protocol;
  std::string ip_address;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string username;
  std::string password;  // used exactly as given
  std::optional<int64_t> device_id;
};

Result<DeviceTestInput> read_device_test_input(const FieldReader& fields);

// The identity as the page reads it; every text, never null.
struct DeviceInfoReply {
  hikvision::DeviceIdentity identity;
  std::string ip_address;
  std::string connection_status = "online";
};

nlohmann::ordered_json device_info_json(const DeviceInfoReply& reply);

// The saved address of a terminal; the database's no-rows error when the id
// has no row. Takes the database lock.
Result<DeviceTestInput> load_device_address(AppState& state, int64_t device_id);

// The connection for these values. An empty password of a saved terminal
// falls back to its stored one; still empty: "Enter the device password.".
// A saved terminal's https exchanges check its certificate pin.
Result<hikvision::DeviceConnection> load_device_connection(const SharedState& state, const DeviceTestInput& input);

// read_device_info on the connection, reported with `ip_address`.
Result<DeviceInfoReply> read_identity_reply(const hikvision::DeviceConnection& connection, std::string_view ip_address);

// Refuses an identity whose serial number differs from the saved one (both
// present); otherwise stores it and marks the terminal online. Takes the lock.
Status check_device_serial(AppState& state, int64_t device_id, const hikvision::DeviceIdentity& identity);

Result<DeviceInfoReply> test_device_connection(const SharedState& state, std::string_view session_token,
                                               const DeviceTestInput& input);
Result<DeviceInfoReply> fetch_device_info(const SharedState& state, std::string_view session_token, int64_t device_id);
Result<DeviceInfoReply> probe_device(const SharedState& state, std::string_view session_token, int64_t device_id);
// Stores the checked new address and audits it, then probes the terminal
// there.
Result<DeviceInfoReply> update_device_address(const SharedState& state, std::string_view session_token,
                                              int64_t device_id, std::string_view ip_address, int64_t http_port,
                                              int64_t https_port, std::string_view protocol);

}  // namespace palvex::commands
