#include "commands/dispatch.h"

#include <array>
#include <utility>

#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/session_commands.h"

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
