// Reading and saving the desk's configuration. Tokens never leave the
// native side: replies say only whether each is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "commands/args.h"
#include "commands/launch_at_login.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::commands {

// The keys of the two service tokens in the secrets table.
inline constexpr std::string_view kPalvexTokenKey = "palvex_token";
inline constexpr std::string_view kCloudTokenKey = "cloud_token";

// The configuration as the page reads it; fields in reply key order.
struct SettingsView {
  std::string palvex_base_url;
  bool palvex_token_set = false;
  int64_t palvex_sync_interval_secs = 60;
  std::string cloud_api_url;
  bool cloud_token_set = false;
  std::string installation_uuid;
  std::string installation_name;
  int64_t duplicate_window_secs = 2;
  std::string attendance_mode;
  int64_t session_duration_mins = 90;
  int64_t attendance_retention_days = 0;
  int64_t auto_lock_minutes = 15;
  bool minimize_to_tray = false;
  bool launch_at_startup = false;
  bool setup_completed = false;
  bool setup_skipped = false;
};

// The `settings` argument of save_settings.
struct SettingsInput {
  std::string palvex_base_url;
  std::optional<std::string> palvex_token;  // none: the stored token stays
  int64_t palvex_sync_interval_secs = 0;
  std::string cloud_api_url;
  std::optional<std::string> cloud_token;  // none: the stored token stays
  std::string installation_uuid;
  std::string installation_name;
  int64_t duplicate_window_secs = 0;
  std::string attendance_mode;
  int64_t session_duration_mins = 90;
  std::optional<int64_t> attendance_retention_days;  // none: the stored value stays
  int64_t auto_lock_minutes = 0;
  bool minimize_to_tray = false;
  bool launch_at_startup = false;
  bool setup_completed = false;
  bool setup_skipped = false;
};

// Reads a SettingsInput field by field, in declaration order.
Result<SettingsInput> read_settings_input(const FieldReader& fields);

// Reads the view from the settings and secrets tables. The caller holds the
// database lock.
Result<SettingsView> load_settings(db::Connection& conn);
nlohmann::ordered_json settings_json(const SettingsView& view);

Result<SettingsView> get_settings(AppState& state, std::string_view session_token);
// Normalises and clamps every value, stores the tokens sealed, audits, asks
// for the retention purge (synced rows only; it runs after the reply, off
// this thread) and applies launch at login.
Result<SettingsView> save_settings(AppState& state, const LaunchAtLogin& launch_at_login, std::string_view session_token,
                                   const SettingsInput& input);

}  // namespace palvex::commands
