#include "commands/dispatch.h"

#include <array>
#include <utility>

#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/service_tests.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "commands/sync_commands.h"
#include "sync/sync_status.h"

namespace palvex::commands {
namespace {

// A handler's outcome: the envelope text once the body ran, or (as the
// error's message) the rejection text when an argument could not be taken.
using Handled = Result<std::string>;
using Handler = Handled (*)(const CommandContext&, const ArgReader&);

template <class T, class Writer>
std::string envelope(const Result<T>& result, Writer&& write) {
  return response_from(result, std::forward<Writer>(write)).to_text();
}

ordered_json flag_json(bool value) { return value; }
ordered_json text_json(const std::string& text) { return text; }
ordered_json status_json(const sync::SyncStatus& status) { return sync::sync_status_json(status); }

Handled handle_login(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string username, args.text("username"));
  PV_ASSIGN_OR_RETURN(std::string password, args.text("password"));
  return envelope(login(*context.state, username, password), session_json);
}

Handled handle_logout(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(logout(*context.state, token), flag_json);
}

Handled handle_current_session(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(current_session(*context.state, token), session_json);
}

Handled handle_session_touch(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(session_touch(*context.state, token), flag_json);
}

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

Handled handle_save_settings(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(FieldReader fields, args.object("settings", "SettingsInput"));
  PV_ASSIGN_OR_RETURN(SettingsInput input, read_settings_input(fields));
  return envelope(save_settings(*context.state, context.launch_at_login, token, input), settings_json);
}

Handled handle_test_palvex_connection(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string base_url, args.text("base_url"));
  PV_ASSIGN_OR_RETURN(std::string service_token, args.text("token"));
  return envelope(test_palvex_connection(*context.state, token, base_url, service_token), text_json);
}

Handled handle_test_cloud_connection(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  PV_ASSIGN_OR_RETURN(std::string api_url, args.text("api_url"));
  PV_ASSIGN_OR_RETURN(std::string service_token, args.text("token"));
  return envelope(test_cloud_connection(*context.state, token, api_url, service_token), text_json);
}

Handled handle_get_sync_status(const CommandContext& context, const ArgReader& args) {
  PV_ASSIGN_OR_RETURN(std::string token, args.text("session_token"));
  return envelope(get_sync_status(*context.state, token), status_json);
}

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

struct Command {
  std::string_view name;
  Handler handler;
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
    Command{"get_sync_status", handle_get_sync_status},
    Command{"sync_now", handle_sync_now},
    Command{"retry_now", handle_retry_now},
    Command{"list_sync_queue", handle_list_sync_queue},
    Command{"list_audit", handle_list_audit},
};

}  // namespace

DispatchOutcome dispatch_command(const CommandContext& context, std::string_view name, const CallPayload& payload) {
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    if (!context.state)
      return {DispatchOutcome::Kind::Rejected, "state not managed for command `" + std::string(name) + "`"};
    Handled handled = command.handler(context, ArgReader(name, payload));
    if (!handled.ok()) return {DispatchOutcome::Kind::Rejected, std::move(handled).error().message};
    return {DispatchOutcome::Kind::Answered, std::move(handled).value()};
  }
  return {DispatchOutcome::Kind::NotHandled, {}};
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  return names;
}

}  // namespace palvex::commands
