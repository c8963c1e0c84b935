// The terminal list: listing, adding or changing, and removing the
// terminals the desk works with. None of these contacts a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "db/store.h"
#include "util/result.h"

namespace palvex::commands {

// The `device` argument of save_device.
struct DeviceInput {
  std::optional<int64_t> id;  // none: a new terminal
  std::string name;
  std::string device_type;
  std::string ip_address;
  std::string protocol;
  int64_t http_port = 0;
  int64_t https_port = 0;
  std::string username;
  std::optional<std::string> password;  // none or empty: the stored one stays
  std::string location_name;
  std::string direction;
};

// Reads a DeviceInput field by field, in declaration order.
Result<DeviceInput> read_device_input(const FieldReader& fields);

// "https" for exactly https in any ASCII case (no trimming), else "http".
std::string normalized_protocol(std::string_view protocol);
// "entrance", "exit" or "both" as given (exact bytes), else "both".
std::string normalized_direction(std::string_view direction);
// Trimmed; "face_terminal" when nothing is left.
std::string normalized_device_type(std::string_view device_type);
// Both ports within 1..65535.
bool valid_ports(int64_t http_port, int64_t https_port);

// The terminal with this id as the page reads it. The caller holds the lock.
Result<db::Device> load_device(db::Connection& conn, int64_t device_id);
nlohmann::ordered_json device_json(const db::Device& device);
nlohmann::ordered_json devices_json(const std::vector<db::Device>& devices);

// Every terminal, inactive ones too, by name ignoring case.
Result<std::vector<db::Device>> list_devices(AppState& state, std::string_view session_token);
// Adds (no id) or changes a terminal and audits it; answers the saved row.
Result<db::Device> save_device(AppState& state, std::string_view session_token, const DeviceInput& input);
// Removes the terminal and what points at it in one transaction. Visits and
// raw events stay, unlinked; those the cloud has not received yet keep the
// terminal's device_uuid for their upload.
Result<std::string> delete_device(AppState& state, std::string_view session_token, int64_t device_id);

}  // namespace palvex::commands
