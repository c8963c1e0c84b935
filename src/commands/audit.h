// The audit log: one row per administrator action, never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::commands {

// The action texts of audit rows.
namespace audit_action {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kPasswordChange = "password_change";
inline constexpr std::string_view kSettingsChange = "settings_change";
inline constexpr std::string_view kManualMemberSync = "manual_member_sync";
inline constexpr std::string_view kManualAccessEnable = "manual_access_enable";
inline constexpr std::string_view kManualAccessDisable = "manual_access_disable";
inline constexpr std::string_view kAttendanceRemoved = "attendance_removed";
inline constexpr std::string_view kDeviceAdded = "device_added";
inline constexpr std::string_view kDeviceUpdated = "device_updated";
inline constexpr std::string_view kDeviceIpChanged = "device_ip_changed";
inline constexpr std::string_view kDeviceRemoved = "device_removed";
inline constexpr std::string_view kDoorOpened = "door_opened";
inline constexpr std::string_view kDoorClosed = "door_closed";
inline constexpr std::string_view kWellnessApiKeyCreate = "wellness_api_key_create";
}  // namespace audit_action

// Inserts one row stamped with now. The caller holds the database lock.
Status write_audit(db::Connection& conn, std::optional<int64_t> app_user_id, std::string_view action,
                   std::string_view entity_type, const std::optional<std::string>& entity_id,
                   const std::optional<std::string>& metadata_json);

// One row as the audit view shows it; metadata_json stays text.
struct AuditRow {
  int64_t id = 0;
  std::optional<std::string> username;  // the account's current name; null when gone
  std::string action;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> metadata_json;
  std::string created_at;
};

inline constexpr int64_t kAuditListLimit = 300;

// The newest rows first, at most kAuditListLimit.
Result<std::vector<AuditRow>> list_audit(AppState& state, std::string_view session_token);

nlohmann::ordered_json audit_rows_json(const std::vector<AuditRow>& rows);

}  // namespace palvex::commands
