#include "lib.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>

#include "auth/initial_password.h"
#include "cloud_setup.h"
#include "db/database.h"
#include "db/store.h"
#include "hikvision/alert_stream.h"
#include "hikvision/listen.h"
#include "local_network/local_network.h"
#include "logging/init_logging.h"
#include "logging/logging.h"
#include "platform/app_context.h"
#include "platform/autostart.h"
#include "platform/bridge.h"
#include "platform/paths.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "secure_storage/key_store.h"
#include "sync/sync_loop.h"
#include "util/thread.h"

namespace palvex {

namespace {

constexpr int kStartupFailureStatus = 101;

// Drops the log guard (flushing what was logged so far) and hands back the
// failure: the log file never holds the failure itself.
AppError fail_startup(std::optional<logging::LogGuard>& guard, AppError error) {
  guard.reset();
  return error;
}

// The text of a failure for a log field: its message and, when it has one,
// its technical detail.
std::string error_text(const AppError& error) {
  return error.detail.empty() ? error.message : error.message + ": " + error.detail;
}

void apply_launch_at_login(AppState& state) {
  bool enable = launch_at_startup_setting(state);
  Status applied = enable ? platform::enable_launch_at_login() : platform::disable_launch_at_login();
  if (!applied.ok()) {
    logging::warn(logging::kTargetLib, "could not apply launch-at-startup preference",
                  {{"error", error_text(applied.error())}});
  } else if (enable) {
    logging::info(logging::kTargetLib, "launch at startup is enabled");
  }
}

struct Shell {
  platform::AppContext context;
  platform::WindowOptions window_options;
  SharedState state;
  int exit_status = 0;
  bool started = false;
};

void on_activate(GtkApplication* app, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  if (shell->started) {
    if (GtkWindow* window = platform::main_window()) gtk_window_present(window);
    return;
  }
  shell->started = true;
  platform::AppHandle handle(app);
  Result<SharedState> state = setup_hook(handle, StartupOptions{});
  if (!state.ok()) {
    shell->exit_status = kStartupFailureStatus;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  shell->state = std::move(state).value();
  platform::create_main_window(app, shell->context, shell->window_options, [shell, handle](WebKitWebView* view) {
    platform::install_command_bridge(view, shell->state, handle);
  });
}

}  // namespace

StartupError startup_error_from(const AppError& error) { return StartupError{error.detail}; }

SharedState new_app_state(std::unique_ptr<AppState> state) { return SharedState(std::move(state)); }

bool launch_at_startup_setting(AppState& state) {
  auto conn = state.db_conn.lock();
  return db::read_bool_setting(*conn, "launch_at_startup");
}

void start_listener_threads(const SharedState& state) {
  (void)util::spawn_named_thread("palvex-device-listen", [state] { hikvision::run_event_listener(state); });
  (void)util::spawn_named_thread("palvex-alert-streams", [state] { hikvision::supervise_alert_streams(state); });
}

void start_sync_threads(const platform::AppHandle& app, const SharedState& state) {
  (void)util::spawn_named_thread("palvex-device-poll", [state] { sync::device_poll_loop(state); });
  (void)util::spawn_named_thread("palvex-sync", [app, state] { sync::sync_loop(app, state); });
}

Result<SharedState> setup_app(const platform::AppHandle& app, const StartupOptions& options) {
  // 1. Application data folder.
  std::filesystem::path data_dir = options.data_dir;
  if (data_dir.empty()) {
    PV_ASSIGN_OR_RETURN(data_dir, platform::application_data_dir());
  }
  PV_RETURN_IF_ERROR(platform::create_private_dir(data_dir));

  // 2. Logging.
  std::filesystem::path log_dir = data_dir / "logs";
  std::optional<logging::LogGuard> guard = logging::init_logging(log_dir);

  // 3. Database.
  std::filesystem::path db_path = data_dir / "palvex-system.db";
  Status parent = platform::create_private_dir(db_path.parent_path());
  if (!parent.ok()) return fail_startup(guard, parent.error());
  Result<db::Connection> opened = db::open_database(db_path);
  if (!opened.ok()) return fail_startup(guard, opened.error());
  db::Connection conn = std::move(opened).value();

  // 4. Schema migrations.
  Status migrated = db::run_migrations(conn);
  if (!migrated.ok()) return fail_startup(guard, migrated.error());

  // 5. Default administrator.
  Status seeded = auth::seed_default_administrator(conn, data_dir);
  if (!seeded.ok()) return fail_startup(guard, seeded.error());

  // 6. Data key. 7. Cloud setup import. Neither can fail.
  DataKey data_key = secure_storage::load_or_create_data_key(data_dir);
  import_cloud_setup(conn, data_key, data_dir);

  // 8. The shared state.
  auto fresh = std::make_unique<AppState>();
  *fresh->db_conn.lock() = std::move(conn);
  fresh->data_dir = data_dir;
  fresh->db_path = db_path;
  fresh->log_dir = log_dir;
  fresh->data_key = data_key;
  *fresh->log_guard.lock() = std::move(guard);
  SharedState state = new_app_state(std::move(fresh));

  if (options.start_workers) {
    // 9. to 11. Worker threads around the Local Network request.
    start_listener_threads(state);
    local_network::request_local_network_permission();
    start_sync_threads(app, state);

    // 12. Tray.
    Status tray = platform::create_tray(app);
    if (!tray.ok()) {
      logging::warn(logging::kTargetLib, "system tray was not created", {{"error", error_text(tray.error())}});
    }
    // 13. Launch at login.
    apply_launch_at_login(*state);
  }
  return state;
}

Result<SharedState> setup_hook(const platform::AppHandle& app, const StartupOptions& options) {
  Result<SharedState> state = setup_app(app, options);
  if (!state.ok()) {
    std::fprintf(stderr, "Palvex System could not start: %s\n", startup_error_from(state.error()).text.c_str());
    std::fflush(stderr);
  }
  return state;
}

int run(int argc, char** argv) {
  Result<platform::AppContext> context = platform::build_app_context_on_own_thread();
  if (!context.ok()) {
    std::fprintf(stderr, "%s %s\n", context.error().message.c_str(), context.error().detail.c_str());
    return kStartupFailureStatus;
  }
  // Non-unique: the desk must start without a session bus to register on.
  GtkApplication* app = gtk_application_new(PALVEX_APP_IDENTIFIER, G_APPLICATION_NON_UNIQUE);
  if (!app) {
    std::fprintf(stderr, "error while running Palvex System: the application could not be built\n");
    return kStartupFailureStatus;
  }
  Shell shell;
  shell.context = std::move(context).value();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") shell.window_options.automation = true;
  }
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
  g_object_unref(app);
  if (shell.exit_status != 0) return shell.exit_status;
  return status;
}

}  // namespace palvex
