#include "commands/dispatch.h"

#include <array>
#include <utility>

#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/day_history.h"
#include "commands/device_actions.h"
#include "commands/device_commands.h"
#include "commands/device_identity.h"
#include "commands/file_saving.h"
#include "commands/member_access.h"
#include "commands/member_commands.h"
#include "commands/occupancy_commands.h"
#include "commands/service_tests.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "commands/sync_commands.h"
#include "commands/visit_lists.h"
#include "commands/wellness_keys.h"
#include "sync/sync_status.h"

namespace palvex::commands {
namespace {

// A handler's outcome: the envelope text once the body ran, or (as the
// error's message) the rejection text when an argument could not be taken.
using Handled = Result<std::string>;
using Handler = Handled (*)(const CommandContext&, const ArgReader&);

// The writer turns a T into JSON. An error held in the result also ends up as envelope text, and
// because this returns a plain string, the Handled built from it is a success. An error from a
// command body is therefore Answered, while Rejected is left for calls whose body did not run.
template <class T, class Writer>
std::string envelope(const Result<T>& result, Writer&& write) {
  return response_from(result, std::forward<Writer>(write)).to_text();
}

// A plain function, so that a bare bool can be given to envelope by name in the same way as the
// writers for structs.
ordered_json flag_json(bool value) { return value; }
// The text becomes a JSON string value, so quotes and line breaks inside it are escaped when the
// envelope is written and are not read as JSON.
ordered_json text_json(const std::string& text) { return text; }
// Shared by the three handlers that answer with a SyncStatus, so reading the status, starting a
// sync and retrying give the page the same shape.
ordered_json status_json(const sync::SyncStatus& status) { return sync::sync_status_json(status); }

// The session token and one integer, the shape of most terminal commands.
struct TokenAndId {
  std::string token;
  int64_t id = 0;
};
// Takes the token before the id, so when both are bad the token's error is the one reported. The
// macro assigns into the existing members here, whereas the handlers use it to declare new
// variables. On failure the half-filled struct is dropped and the caller passes the error on
// through its own PV_ASSIGN_OR_RETURN.
Result<TokenAndId> token_and_id(const ArgReader& args, std::string_view id_key) {
  TokenAndId taken;
  PV_ASSIGN_OR_RETURN(taken.token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(taken.id, args.integer(id_key));
  return taken;
}

// Has no session token to take, since its answer is the session. Wrong types or missing values end
// in one of the two early returns, and a refused login travels inside the envelope.
Handled handle_login(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string username, args.text("username"));
  PV_ASSIGN_OR_RETURN(std::string password, args.text("password"));
  return envelope(login(*context.state, username, password), session_json);
}

Handled handle_logout(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(logout(*context.state, token), flag_json);
}

// Answers through the same writer as login and change_password, so the page can treat the three
// replies alike.
Handled handle_current_session(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(current_session(*context.state, token), session_json);
}

Handled handle_session_touch(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(session_touch(*context.state, token), flag_json);
}

// The current and the new password are both strings and sit side by side in the call, so swapping
// them would still compile. Keep the order the same as in change_password's parameters.
Handled handle_change_password(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string current, args.text("current_password"));
  PV_ASSIGN_OR_RETURN(std::string next, args.text("new_password"));
  return envelope(change_password(*context.state, token, current, next), session_json);
}

Handled handle_get_settings(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(get_settings(*context.state, token), settings_json);
}

// Arguments are taken in two stages: the `settings` object is picked out of the payload, then
// read_settings_input turns its fields into a SettingsInput. Failure at either stage returns
// before save_settings is called, so a partly readable object changes nothing. The launch-at-login
// hook comes from the context because the body cannot reach it through the state.
Handled handle_save_settings(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("settings", "SettingsInput"));
  PV_ASSIGN_OR_RETURN(SettingsInput input, read_settings_input(fields));
  return envelope(save_settings(*context.state, context.launch_at_login, token, input), settings_json);
}

// Two different tokens are in play: `session_token` belongs to the page's session, while the
// argument named plainly `token` is the credential for the service being tested. The local is
// called service_token to keep them apart.
Handled handle_test_palvex_connection(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string base_url, args.text("base_url"));
  PV_ASSIGN_OR_RETURN(std::string service_token, args.text("token"));
  return envelope(test_palvex_connection(*context.state, token, base_url, service_token), text_json);
}

// Follows the same pattern as the test above, but the address is taken from `api_url` instead of
// `base_url`; a payload made for one command does not fit the other.
Handled handle_test_cloud_connection(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string api_url, args.text("api_url"));
  PV_ASSIGN_OR_RETURN(std::string service_token, args.text("token"));
  return envelope(test_cloud_connection(*context.state, token, api_url, service_token), text_json);
}

Handled handle_get_dashboard(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(get_dashboard(*context.state, token), dashboard_json);
}

// The query is read completely before the session token is looked at by hourly_occupancy. A
// malformed query is therefore rejected even when the session would have been refused too.
Handled handle_hourly_occupancy(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("query", "HourlyQuery"));
  PV_ASSIGN_OR_RETURN(HourlyQuery query, read_hourly_query(fields));
  return envelope(hourly_occupancy(*context.state, token, query), hourly_occupancy_json);
}

Handled handle_list_members(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string search, args.text("search"));
  PV_ASSIGN_OR_RETURN(std::string filter, args.text("filter"));
  return envelope_text_appending(
      [&](std::string& out) { return list_members(*context.state, token, search, filter, out); });
}

Handled handle_get_member(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(int64_t member_id, args.integer("member_id"));
  return envelope(get_member(*context.state, token, member_id), member_detail_json);
}

// The inner reader fixes which fields the `query` object may supply. Other commands also name
// their argument `query`, but each pairs it with its own struct and reader, so change those
// together.
Handled handle_member_day_history(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("query", "MemberDayQuery"));
  PV_ASSIGN_OR_RETURN(MemberDayQuery query, read_member_day_query(fields));
  return envelope(member_day_history(*context.state, token, query), member_day_history_json);
}

// Passes the SharedState handle itself, where get_member is given the state behind it. The choice
// follows the called function's parameter type, and the null check in dispatch_command has already
// been made in both cases.
Handled handle_refresh_member_from_palvex(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(int64_t member_id, args.integer("member_id"));
  return envelope(refresh_member_from_palvex(context.state, token, member_id), member_detail_json);
}

// Both ids are int64_t, so the compiler cannot tell a member from a terminal. The order must stay
// member first, then device, here and in apply_member_access.
Handled handle_sync_member_to_device(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(int64_t member_id, args.integer("member_id"));
  PV_ASSIGN_OR_RETURN(int64_t device_id, args.integer("device_id"));
  return envelope(sync_member_to_device(context.state, token, member_id, device_id), member_detail_json);
}

// One command serves both directions: `enable` selects between granting and withdrawing access. It
// is the last argument taken, and failing to read it returns before anything is asked of the
// terminal.
Handled handle_apply_member_access(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(int64_t member_id, args.integer("member_id"));
  PV_ASSIGN_OR_RETURN(int64_t device_id, args.integer("device_id"));
  PV_ASSIGN_OR_RETURN(bool enable, args.flag("enable"));
  return envelope(apply_member_access(context.state, token, member_id, device_id, enable), member_detail_json);
}

// Shares the ReportQuery reader with list_device_events, so a change to that reader affects both
// lists. The answer differs, though: this one goes through the text-producing writer, and the
// events list goes through envelope.
Handled handle_list_attendance(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("query", "ReportQuery"));
  PV_ASSIGN_OR_RETURN(ReportQuery query, read_report_query(fields));
  return envelope_text_from(list_attendance(*context.state, token, query), attendance_list_json_text);
}

Handled handle_delete_attendance(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(int64_t attendance_id, args.integer("attendance_id"));
  return envelope(delete_attendance(*context.state, token, attendance_id), text_json);
}

Handled handle_list_device_events(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("query", "ReportQuery"));
  PV_ASSIGN_OR_RETURN(ReportQuery query, read_report_query(fields));
  return envelope(list_device_events(*context.state, token, query), device_event_list_json);
}

Handled handle_get_sync_status(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(get_sync_status(*context.state, token), status_json);
}

// Needs page_events as well as the state, unlike get_sync_status, because the sync code is handed
// the place where events for the page go. The call runs on the calling thread, and the status it
// returns is the answer.
Handled handle_sync_now(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(sync_now(context.page_events, context.state, token), status_json);
}

Handled handle_retry_now(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(retry_now(context.page_events, context.state, token), status_json);
}

Handled handle_list_sync_queue(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(list_sync_queue(*context.state, token), sync_queue_json);
}

Handled handle_list_audit(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(list_audit(*context.state, token), audit_rows_json);
}

Handled handle_list_devices(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(list_devices(*context.state, token), devices_json);
}

// The object read here is a DeviceInput. The connection test takes an argument under the same
// `device` key but reads it as a DeviceTestInput, so the two must not share a reader.
Handled handle_save_device(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("device", "DeviceInput"));
  PV_ASSIGN_OR_RETURN(DeviceInput input, read_device_input(fields));
  return envelope(save_device(*context.state, token, input), device_json);
}

// The first of the handlers built on token_and_id. The key is passed in, and it is also the name
// the page must use: with "device_id", a payload holding only `id` does not supply the argument.
Handled handle_delete_device(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(delete_device(*context.state, call.token, call.id), text_json);
}

// The typed values are tested without being saved first. They may carry a device_id, in which case
// an empty password falls back to the stored one; for example, editing a saved terminal and
// leaving the password blank still gives a usable test.
Handled handle_test_device_connection(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("device", "DeviceTestInput"));
  PV_ASSIGN_OR_RETURN(DeviceTestInput input, read_device_test_input(fields));
  return envelope(test_device_connection(context.state, token, input), device_info_json);
}

Handled handle_fetch_device_info(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(fetch_device_info(context.state, call.token, call.id), device_info_json);
}

// Arguments are taken in the order token, id, address, HTTP port, HTTPS port, protocol, and the
// first bad one decides the rejection text. The two ports are adjacent int64_t parameters, so
// exchanging them would compile and store each under the other's meaning.
Handled handle_update_device_address(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  PV_ASSIGN_OR_RETURN(std::string ip_address, args.text("ip_address"));
  PV_ASSIGN_OR_RETURN(int64_t http_port, args.integer("http_port"));
  PV_ASSIGN_OR_RETURN(int64_t https_port, args.integer("https_port"));
  PV_ASSIGN_OR_RETURN(std::string protocol, args.text("protocol"));
  return envelope(
      update_device_address(context.state, call.token, call.id, ip_address, http_port, https_port, protocol),
      device_info_json);
}

// Answers with the same identity JSON as fetch_device_info, the connection test and the address
// change, so one reader on the page can serve all four.
Handled handle_probe_device(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(probe_device(context.state, call.token, call.id), device_info_json);
}

Handled handle_sync_device_members(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(sync_device_members(context.state, call.token, call.id), member_sync_counts_json);
}

// The employee number is taken as text, not as an integer, so leading zeros survive: "0042" stays
// different from "42".
Handled handle_lookup_device_person(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  PV_ASSIGN_OR_RETURN(std::string employee_no, args.text("employee_no"));
  return envelope(lookup_device_person(context.state, call.token, call.id, employee_no), person_lookup_json);
}

Handled handle_pull_device_events(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(pull_device_events(context.state, call.token, call.id), pull_summary_json);
}

// The action is passed on as the text the page sent. This layer knows no list of actions, so an
// unknown word is not a rejection here; control_device_door receives it and its result fills the
// envelope.
Handled handle_control_device_door(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  PV_ASSIGN_OR_RETURN(std::string action, args.text("action"));
  return envelope(control_device_door(context.state, call.token, call.id, action), text_json);
}

Handled handle_sync_device_time(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(TokenAndId call, token_and_id(args, "device_id"));
  return envelope(sync_device_time(context.state, call.token, call.id), text_json);
}

// Ignores both parameters, which is why its table row can do without the state. The explicit
// Result is needed because the function returns a plain string, and envelope can deduce T only
// from an actual Result<T>.
Handled handle_open_local_network_settings(const CommandContext&, const ArgReader&) {
  return envelope(Result<std::string>(open_local_network_settings()), text_json);
}

// Reads no session token and touches only the dialog, so it works before the state is registered.
// The raw pointer is borrowed for the call while the context keeps ownership; when it is null, the
// save error goes into the envelope.
Handled handle_save_csv_file(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string suggested_name, args.text("suggested_name"));
  PV_ASSIGN_OR_RETURN(std::string contents, args.text("contents"));
  return envelope(save_csv_file(context.save_dialog.get(), suggested_name, contents), file_save_result_json);
}

// The extension is an argument of its own and is not derived from the suggested name. The argument
// itself must be present as text, yet it may be empty, which save_text_file reads as "md".
Handled handle_save_text_file(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string suggested_name, args.text("suggested_name"));
  PV_ASSIGN_OR_RETURN(std::string contents, args.text("contents"));
  PV_ASSIGN_OR_RETURN(std::string extension, args.text("extension"));
  return envelope(save_text_file(context.save_dialog.get(), suggested_name, contents, extension),
                  file_save_result_json);
}

// The reply goes through created_key_json, separate from the keys_json used for listing, so the
// two shapes can change independently.
Handled handle_create_wellness_api_key(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string name, args.text("name"));
  return envelope(create_wellness_api_key(*context.state, token, name), created_key_json);
}

Handled handle_list_wellness_api_keys(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(list_wellness_api_keys(*context.state, token), keys_json);
}

// One row of the table. The handler is a bare function pointer, so it can hold no data of its own
// and gets everything through the context and the arguments.
struct Command {
  std::string_view name;
  Handler handler;
  // Defaults to true, so a new row is guarded unless it opts out. Set it to false only for a
  // handler that never dereferences context.state, as the three rows for file saving and network
  // settings do.
  bool needs_state = true;
};

// Names are matched byte for byte.
constexpr std::array kCommands = {
    Command{"login", handle_login},
    Command{"logout", handle_logout},
    Command{"current_session", handle_current_session},
    Command{"session_touch", handle_session_touch},
    Command{"change_password", handle_change_password},
    Command{"get_settings", handle_get_settings},
    Command{"save_settings", handle_save_settings},
    Command{"test_palvex_connection", handle_test_palvex_connection},
    Command{"test_cloud_connection", handle_test_cloud_connection},
    Command{"get_dashboard", handle_get_dashboard},
    Command{"hourly_occupancy", handle_hourly_occupancy},
    Command{"list_members", handle_list_members},
    Command{"get_member", handle_get_member},
    Command{"member_day_history", handle_member_day_history},
    Command{"refresh_member_from_palvex", handle_refresh_member_from_palvex},
    Command{"sync_member_to_device", handle_sync_member_to_device},
    Command{"apply_member_access", handle_apply_member_access},
    Command{"list_devices", handle_list_devices},
    Command{"save_device", handle_save_device},
    Command{"delete_device", handle_delete_device},
    Command{"test_device_connection", handle_test_device_connection},
    Command{"fetch_device_info", handle_fetch_device_info},
    Command{"update_device_address", handle_update_device_address},
    Command{"probe_device", handle_probe_device},
    Command{"sync_device_members", handle_sync_device_members},
    Command{"lookup_device_person", handle_lookup_device_person},
    Command{"pull_device_events", handle_pull_device_events},
    Command{"control_device_door", handle_control_device_door},
    Command{"sync_device_time", handle_sync_device_time},
    Command{"list_attendance", handle_list_attendance},
    Command{"delete_attendance", handle_delete_attendance},
    Command{"list_device_events", handle_list_device_events},
    Command{"get_sync_status", handle_get_sync_status},
    Command{"sync_now", handle_sync_now},
    Command{"retry_now", handle_retry_now},
    Command{"list_sync_queue", handle_list_sync_queue},
    Command{"list_audit", handle_list_audit},
    Command{"open_local_network_settings", handle_open_local_network_settings, false},
    Command{"save_csv_file", handle_save_csv_file, false},
    Command{"save_text_file", handle_save_text_file, false},
    Command{"create_wellness_api_key", handle_create_wellness_api_key},
    Command{"list_wellness_api_keys", handle_list_wellness_api_keys},
};

}  // namespace

// A linear search in which the first matching row wins, so a duplicate name further down would
// never run. "login" matches, while "Login" or "login " falls through to NotHandled.
DispatchOutcome dispatch_command(const CommandContext& context, std::string_view name, const CallPayload& payload) {
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    // Must come before the handler runs, since most handlers dereference the state at once. Before
    // start-up has registered it, "login" is Rejected with this text, while "save_csv_file"
    // carries on to its handler. The check also precedes argument reading, so bad arguments are
    // not reported in that case.
    if (command.needs_state && !context.state)
      return {DispatchOutcome::Kind::Rejected, "state not managed for command `" + std::string(name) + "`"};
    // The temporary ArgReader lives until the handler has returned, which is long enough because
    // handlers use it only during the call.
    Handled handled = command.handler(context, ArgReader(name, payload));
    // Only the message is kept from the error; anything else it holds does not reach the bridge.
    if (!handled.ok()) return {DispatchOutcome::Kind::Rejected, std::move(handled).error().message};
    return {DispatchOutcome::Kind::Answered, std::move(handled).value()};
  }
  // Reached only after every row has failed to match, so the bridge can tell an unknown name from
  // a refused call. The text stays empty.
  return {DispatchOutcome::Kind::NotHandled, {}};
}

// Copies each name into its own string, including those of commands that still wait for the state,
// so the list is the same before and after start-up.
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  return names;
}

}  // namespace palvex::commands
