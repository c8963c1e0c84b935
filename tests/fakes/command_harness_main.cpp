// Feeds commands to dispatch_command over a desk started on a data folder,
// for scripted flows against the fakes.
//
//   palvex-fake-command-harness [--data-dir DIR]
//
// Without --data-dir a temporary folder is used and removed at the end. The
// first administrator's password comes from PALVEX_INITIAL_ADMIN_PASSWORD.
// Each input line is one JSON object {"cmd": name, "args": {...}}; a string
// value "$token" anywhere in the arguments is replaced by the token of the
// last session that a reply carried. Each call prints one line: the
// envelope as the page would receive it, or {"rejected": text} for a call
// the bridge would reject. Blank lines and lines starting with '#' are
// skipped.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "lib.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using palvex::commands::CallPayload;
using palvex::commands::DispatchOutcome;

void substitute_token(json& value, const std::string& token) {
  if (value.is_string() && value.get_ref<const std::string&>() == "$token") {
    value = token;
  } else if (value.is_structured()) {
    for (auto& item : value) substitute_token(item, token);
  }
}

// The call's outcome as one output line.
std::string outcome_line(const DispatchOutcome& outcome, const std::string& name, std::string& token) {
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Answered: {
      json reply = json::parse(outcome.text, nullptr, false);
      if (reply.is_object() && reply.value("ok", false) && reply["data"].is_object() &&
          reply["data"].contains("token") && reply["data"]["token"].is_string())
        token = reply["data"]["token"].get<std::string>();
      return outcome.text;
    }
    case DispatchOutcome::Kind::Rejected: return json{{"rejected", outcome.text}}.dump();
    case DispatchOutcome::Kind::NotHandled: break;
  }
  return json{{"rejected", "command " + name + " not found"}}.dump();
}

int run_harness(int argc, char** argv) {
  palvex::testing::aim_default_services_at_loopback();
  std::filesystem::path data_dir;
  bool temporary = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
  }
  if (data_dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "palvex-harness-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "no temporary folder\n");
      return 2;
    }
    data_dir = pattern;
    temporary = true;
  }
  int status = 0;
  {
    auto state = palvex::setup_hook(palvex::platform::AppHandle(), {data_dir, /*start_workers=*/false});
    if (!state.ok()) {
      status = 101;
    } else {
      const palvex::commands::CommandContext context = palvex::command_context(*state, palvex::platform::AppHandle());
      std::string token;
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') continue;
        json call = json::parse(line, nullptr, false);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
          std::cout << json{{"rejected", "the call names no command"}}.dump() << std::endl;
          continue;
        }
        const std::string name = call["cmd"].get<std::string>();
        json args = call.contains("args") ? call["args"] : json::object();
        substitute_token(args, token);
        DispatchOutcome outcome = palvex::commands::dispatch_command(context, name, CallPayload::from_json_text(args.dump()));
        std::cout << outcome_line(outcome, name, token) << std::endl;
      }
    }
  }
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_harness(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "harness failed: %s\n", error.what());
    return 3;
  }
}
