// Program entry and the start-up sequence.
#pragma once

#include <filesystem>
#include <string>

#include "app_state.h"
#include "commands/dispatch.h"
#include "platform/app_handle.h"
#include "platform/tray.h"
#include "platform/window_close.h"
#include "util/result.h"

namespace palvex {

// The failure of start-up; its display form is its text alone.
struct StartupError {
  std::string text;
};

// Keeps the detail of `error` (the technical cause) and drops its message.
StartupError startup_error_from(const AppError& error);

struct StartupOptions {
  // Empty: the platform's application data folder.
  std::filesystem::path data_dir;
  // Tests of start-up alone leave the worker threads, the tray and the login
  // item out.
  bool start_workers = true;
};

// Builds the shell, runs start-up and the event loop until the application
// quits; returns the process's exit status (101 when start-up failed).
int run(int argc, char** argv);

// The start-up sequence: data folder, logging, database, migrations, first
// administrator, data key, cloud setup import, the shared state, worker
// threads, Local Network request, tray and launch-at-login preference.
Result<SharedState> setup_app(const platform::AppHandle& app, const StartupOptions& options);

// Runs setup_app; on failure writes "Palvex System could not start: " and
// the error's text to standard error.
Result<SharedState> setup_hook(const platform::AppHandle& app, const StartupOptions& options);

SharedState new_app_state(std::unique_ptr<AppState> state);

// "palvex-device-listen" and "palvex-alert-streams".
void start_listener_threads(const SharedState& state);
// "palvex-device-poll" and "palvex-sync".
void start_sync_threads(const platform::AppHandle& app, const SharedState& state);

// What a command body reaches in the running desk: the state, page events
// through the shell's handle and launch at login as an autostart entry.
commands::CommandContext command_context(SharedState state, const platform::AppHandle& app);

// The tray menu's actions for the running desk: show the window, the Local
// Network request and pane, and quit (end_application with status 0).
platform::TrayActions desk_tray_actions(const SharedState& state);

// What a close request of the main window does now: `minimize_to_tray`
// read under the database lock (none before start-up has finished), and
// whether the tray exists.
platform::CloseAction main_window_close_action(const SharedState& state, bool tray_present);

// Ends the process with `status`: waits for the database lock (so no worker
// is in the middle of a write), flushes the log and exits without running
// destructors the still-running worker threads depend on.
[[noreturn]] void end_application(const SharedState& state, int status);

// The `launch_at_startup` setting; a missing or unreadable row reads false.
bool launch_at_startup_setting(AppState& state);

}  // namespace palvex
