#include "commands/settings_commands.h"

#include <algorithm>
#include <array>

#include "auth/sessions.h"
#include "commands/audit.h"
#include "db/store.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "sync/purge_requests.h"
#include "sync/service_request.h"
#include "util/text.h"

namespace palvex::commands {
namespace {

// The values that may be stored as attendance_mode; save_settings turns anything else into
// "toggle".
constexpr std::array<std::string_view, 4> kAttendanceModes = {"toggle", "entrance_only", "exit_only",
                                                             "device_direction"};
// The same text on every save, whatever changed.
constexpr std::string_view kSettingsAuditMetadata =
    R"({"keys":["palvex_api","attendance_cloud","sync","attendance","retention","security"]})";

// The stored form of a flag, which load_settings reads back through db::read_bool_setting.
std::string bool_text(bool value) { return value ? "1" : "0"; }

// Out-of-range numbers move to the nearest bound and are not refused: a sync interval of 5 with
// bounds 15 and 86400 is stored as "15".
std::string clamped(int64_t value, int64_t low, int64_t high) { return std::to_string(std::clamp(value, low, high)); }

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// A URL that would carry a token must be https (or plain http to this
// computer); an empty URL means "not configured" and is stored as such.
Status check_service_url(const std::string& url) {
  if (url.empty()) return ok_status();
  return sync::check_token_url(url);
}

// A stored token belongs to the address it was typed for: it stays across
// a save only while the address keeps its origin, or the next pass would
// send it to whatever host was typed. A typed token (an empty one deletes)
// and an empty address (nothing is contacted) go through.
Status check_stored_token_stays(db::Connection& db, std::string_view url_key, const std::string& new_url,
                                std::string_view token_key, const std::optional<std::string>& typed_token,
                                std::string_view message) {
  if (typed_token || new_url.empty()) return ok_status();
  PV_ASSIGN_OR_RETURN(const std::string stored_url, db::read_setting(db, url_key));
  // An address without an origin never counts as unchanged. Without the first test in the
  // condition below, two empty optionals would compare equal and let the token through.
  const auto old_origin = sync::url_origin(stored_url);
  if (old_origin && old_origin == sync::url_origin(new_url)) return ok_status();
  // The origin has changed, which matters only if there is a token to protect. Testing for
  // existence needs no data key.
  PV_ASSIGN_OR_RETURN(const bool stored, secure_storage::secret_exists(db, token_key));
  if (!stored) return ok_status();
  return new_app_error(message);
}

}  // namespace

// Stops at the first field that is missing or of the wrong kind. Ranges and the mode are not
// checked here, because save_settings brings them into line.
Result<SettingsInput> read_settings_input(const FieldReader& fields) {
  SettingsInput input;
  PV_ASSIGN_OR_RETURN(input.palvex_base_url, fields.text("palvex_base_url"));
  // Absent and empty differ: an absent token leaves the stored one alone, while an empty one is
  // passed on and deletes it.
  PV_ASSIGN_OR_RETURN(input.palvex_token, fields.optional_text("palvex_token"));
  PV_ASSIGN_OR_RETURN(input.palvex_sync_interval_secs, fields.integer("palvex_sync_interval_secs"));
  PV_ASSIGN_OR_RETURN(input.cloud_api_url, fields.text("cloud_api_url"));
  PV_ASSIGN_OR_RETURN(input.cloud_token, fields.optional_text("cloud_token"));
  PV_ASSIGN_OR_RETURN(input.installation_uuid, fields.text("installation_uuid"));
  PV_ASSIGN_OR_RETURN(input.installation_name, fields.text("installation_name"));
  PV_ASSIGN_OR_RETURN(input.duplicate_window_secs, fields.integer("duplicate_window_secs"));
  PV_ASSIGN_OR_RETURN(input.attendance_mode, fields.text("attendance_mode"));
  // A caller that does not send this field gets 90, the same default load_settings uses.
  PV_ASSIGN_OR_RETURN(input.session_duration_mins, fields.integer_or("session_duration_mins", 90));
  // Kept optional so that a caller that does not know the field leaves the stored retention as it
  // is.
  PV_ASSIGN_OR_RETURN(input.attendance_retention_days, fields.optional_integer("attendance_retention_days"));
  PV_ASSIGN_OR_RETURN(input.auto_lock_minutes, fields.integer("auto_lock_minutes"));
  PV_ASSIGN_OR_RETURN(input.minimize_to_tray, fields.flag("minimize_to_tray"));
  PV_ASSIGN_OR_RETURN(input.launch_at_startup, fields.flag("launch_at_startup"));
  PV_ASSIGN_OR_RETURN(input.setup_completed, fields.flag("setup_completed"));
  PV_ASSIGN_OR_RETURN(input.setup_skipped, fields.flag("setup_skipped"));
  return input;
}

// Works on the caller's connection, so the caller must hold the database lock. The numbers passed
// to read_int_setting are the fallback values.
Result<SettingsView> load_settings(db::Connection& conn) {
  SettingsView view;
  PV_ASSIGN_OR_RETURN(view.palvex_base_url, db::read_setting(conn, "palvex_base_url"));
  PV_ASSIGN_OR_RETURN(view.palvex_token_set, secure_storage::secret_exists(conn, kPalvexTokenKey));
  view.palvex_sync_interval_secs = db::read_int_setting(conn, "palvex_sync_interval_secs", 60);
  PV_ASSIGN_OR_RETURN(view.cloud_api_url, db::read_setting(conn, "cloud_api_url"));
  PV_ASSIGN_OR_RETURN(view.cloud_token_set, secure_storage::secret_exists(conn, kCloudTokenKey));
  PV_ASSIGN_OR_RETURN(view.installation_uuid, db::read_setting(conn, "installation_uuid"));
  PV_ASSIGN_OR_RETURN(view.installation_name, db::read_setting(conn, "installation_name"));
  view.duplicate_window_secs = db::read_int_setting(conn, "duplicate_window_secs", 2);
  PV_ASSIGN_OR_RETURN(view.attendance_mode, db::read_setting(conn, "attendance_mode"));
  // Clamped on reading as well as on saving, with the same bounds, so a stored 1000 shows as 720.
  // Change both places together.
  view.session_duration_mins = std::clamp<int64_t>(db::read_int_setting(conn, "session_duration_mins", 90), 15, 720);
  // The bounds repeat those in save_settings; the fallback of 0 is also the lowest value allowed.
  view.attendance_retention_days =
      std::clamp<int64_t>(db::read_int_setting(conn, "attendance_retention_days", 0), 0, 3650);
  view.auto_lock_minutes = db::read_int_setting(conn, "auto_lock_minutes", 15);
  view.minimize_to_tray = db::read_bool_setting(conn, "minimize_to_tray");
  view.launch_at_startup = db::read_bool_setting(conn, "launch_at_startup");
  view.setup_completed = db::read_bool_setting(conn, "setup_completed");
  view.setup_skipped = db::read_bool_setting(conn, "setup_skipped");
  return view;
}

// Names each field by its settings key, except the tokens, which appear just as the two "_set"
// flags.
nlohmann::ordered_json settings_json(const SettingsView& view) {
  nlohmann::ordered_json out;
  out["palvex_base_url"] = view.palvex_base_url;
  out["palvex_token_set"] = view.palvex_token_set;
  out["palvex_sync_interval_secs"] = view.palvex_sync_interval_secs;
  out["cloud_api_url"] = view.cloud_api_url;
  out["cloud_token_set"] = view.cloud_token_set;
  out["installation_uuid"] = view.installation_uuid;
  out["installation_name"] = view.installation_name;
  out["duplicate_window_secs"] = view.duplicate_window_secs;
  out["attendance_mode"] = view.attendance_mode;
  out["session_duration_mins"] = view.session_duration_mins;
  out["attendance_retention_days"] = view.attendance_retention_days;
  out["auto_lock_minutes"] = view.auto_lock_minutes;
  out["minimize_to_tray"] = view.minimize_to_tray;
  out["launch_at_startup"] = view.launch_at_startup;
  out["setup_completed"] = view.setup_completed;
  out["setup_skipped"] = view.setup_skipped;
  return out;
}

Result<SettingsView> get_settings(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  return load_settings(*conn);
}

Result<SettingsView> save_settings(AppState& state, const LaunchAtLogin& launch_at_login, std::string_view session_token,
                                   const SettingsInput& input) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(state, session_token, {.touch = true}));
  const bool known_mode = std::find(kAttendanceModes.begin(), kAttendanceModes.end(), input.attendance_mode) !=
                          kAttendanceModes.end();
  const std::string mode = known_mode ? input.attendance_mode : "toggle";
  const std::string palvex_base_url = sync::normalize_palvex_base_url(input.palvex_base_url);
  const std::string cloud_api_url = sync::normalize_cloud_url(input.cloud_api_url);
  PV_RETURN_IF_ERROR(check_service_url(palvex_base_url));
  PV_RETURN_IF_ERROR(check_service_url(cloud_api_url));

  SettingsView saved;
  {
    auto conn = state.db_conn.lock();
    db::Connection& db = *conn;
    PV_RETURN_IF_ERROR(check_stored_token_stays(
        db, "palvex_base_url", palvex_base_url, kPalvexTokenKey, input.palvex_token,
        "The Palvex API address now points to another server. Enter the Palvex API token again to use it there."));
    PV_RETURN_IF_ERROR(check_stored_token_stays(
        db, "cloud_api_url", cloud_api_url, kCloudTokenKey, input.cloud_token,
        "The attendance cloud address now points to another server. Enter the attendance cloud token again to use "
        "it there."));
    PV_RETURN_IF_ERROR(db::write_setting(db, "palvex_base_url", palvex_base_url));
    PV_RETURN_IF_ERROR(
        db::write_setting(db, "palvex_sync_interval_secs", clamped(input.palvex_sync_interval_secs, 15, 86400)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "cloud_api_url", cloud_api_url));
    PV_RETURN_IF_ERROR(db::write_setting(db, "installation_uuid", trimmed(input.installation_uuid)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "installation_name", trimmed(input.installation_name)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "duplicate_window_secs", clamped(input.duplicate_window_secs, 1, 15)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "attendance_mode", mode));
    PV_RETURN_IF_ERROR(db::write_setting(db, "session_duration_mins", clamped(input.session_duration_mins, 15, 720)));
    if (input.attendance_retention_days) {
      PV_RETURN_IF_ERROR(
          db::write_setting(db, "attendance_retention_days", clamped(*input.attendance_retention_days, 0, 3650)));
    }
    PV_RETURN_IF_ERROR(db::write_setting(db, "auto_lock_minutes", clamped(input.auto_lock_minutes, 0, 240)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "minimize_to_tray", bool_text(input.minimize_to_tray)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "launch_at_startup", bool_text(input.launch_at_startup)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "setup_completed", bool_text(input.setup_completed)));
    PV_RETURN_IF_ERROR(db::write_setting(db, "setup_skipped", bool_text(input.setup_skipped)));
    if (input.palvex_token) {
      PV_RETURN_IF_ERROR(secure_storage::save_secret(db, state.data_key, kPalvexTokenKey, *input.palvex_token));
    }
    if (input.cloud_token) {
      PV_RETURN_IF_ERROR(secure_storage::save_secret(db, state.data_key, kCloudTokenKey, *input.cloud_token));
    }
    PV_RETURN_IF_ERROR(write_audit(db, session.user_id, audit_action::kSettingsChange, "settings", std::nullopt,
                                   std::string(kSettingsAuditMetadata)));
  }
  // The purge of what the retention no longer keeps (only rows the
  // attendance cloud holds) runs behind the reply: a shortened retention on
  // a large club takes a minute, and this thread serves every page command.
  sync::request_purge(state);
  {
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(saved, load_settings(*conn));
  }
  const std::function<Status()>& apply = input.launch_at_startup ? launch_at_login.enable : launch_at_login.disable;
  Status login_item = apply ? apply() : ok_status();
  if (!login_item.ok()) {
    logging::warn(logging::kTargetCommands, "startup preference could not be applied",
                  {{"error", error_text(login_item.error())}});
  }
  logging::info(logging::kTargetCommands, "settings updated");
  return saved;
}

}  // namespace palvex::commands
