// The native end of the page's command bridge: selects a command by its
// exact name, takes its arguments strictly and answers with the envelope.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "commands/args.h"
#include "commands/launch_at_login.h"
#include "commands/save_dialog.h"
#include "sync/page_events.h"

namespace palvex::commands {

// What a command body may reach: the shared state (null until start-up has
// registered it), where page events go, how launch at login is applied, and
// the save dialog (null where there is no window).
struct CommandContext {
  SharedState state;
  sync::PageEvents page_events;
  LaunchAtLogin launch_at_login;
  std::shared_ptr<SaveDialog> save_dialog;
};

struct DispatchOutcome {
  enum class Kind {
    NotHandled,  // no command of that name; the bridge rejects it as not found
    Rejected,    // the arguments could not be taken; `text` is the rejection
    Answered,    // the body ran; `text` is the envelope's JSON text
  };
  Kind kind = Kind::NotHandled;
  std::string text;
};

// Runs one call to completion on the calling thread.
DispatchOutcome dispatch_command(const CommandContext& context, std::string_view name, const CallPayload& payload);

// The names this layer answers, in table order.
std::vector<std::string> command_names();

}  // namespace palvex::commands
