#include "lib.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "auth/initial_password.h"
#include "cloud_setup.h"
#include "commands/member_photo.h"
#include "db/database.h"
#include "db/store.h"
#include "hikvision/alert_stream.h"
#include "hikvision/event_recorder.h"
#include "hikvision/listen.h"
#include "local_network/local_network.h"
#include "logging/init_logging.h"
#include "logging/logging.h"
#include "platform/app_context.h"
#include "platform/autostart.h"
#include "platform/bridge.h"
#include "platform/credential_store.h"
#include "platform/page_scheme.h"
#include "platform/paths.h"
#include "platform/save_dialog.h"
#include "platform/session_bus.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "platform/window_close.h"
#include "secure_storage/key_store.h"
#include "sync/purge_requests.h"
#include "sync/sync_loop.h"
#include "util/heap.h"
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

sync::PageEvents page_events_of(const platform::AppHandle& app) {
  return sync::PageEvents(
      [app](const std::string& event, const std::string& payload_json) { return app.emit(event, payload_json); });
}

// A thread's unexpected failure goes to the log.
void log_thread_failure(const std::string& thread, const std::string& error) {
  if (error.empty()) {
    logging::error(logging::kTargetLib, "thread ended by an unexpected failure", {{"thread", thread}});
  } else {
    logging::error(logging::kTargetLib, "thread ended by an unexpected failure", {{"thread", thread}, {"error", error}});
  }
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

// Photo addresses handed to the page must be under the page's own origin.
static_assert(commands::kPhotoOrigin == std::string_view(platform::kPageOrigin));

// Cached member photos by member id. The route runs on the window's thread,
// so it waits only briefly for the database; a busy database answers 503.
platform::PageRoute member_photo_route(const SharedState& state) {
  return [state](const platform::PageRequest& request) {
    Result<std::optional<commands::MemberPhoto>> photo =
        commands::member_photo_for_path(*state, request.path, std::chrono::milliseconds(200));
    if (!photo.ok()) return platform::PageReply{503, "", "busy", {}};
    if (!*photo) return platform::PageReply{404, "", "not found", {}};
    return platform::PageReply{200, std::move((*photo)->content_type), std::move((*photo)->bytes), {}};
  };
}

struct Shell {
  platform::AppContext context;
  platform::WindowOptions window_options;
  std::filesystem::path data_dir;
  SharedState state;
  int exit_status = 0;
  bool started = false;
};

// The setting, read under the database lock; none before start-up is done.
std::optional<bool> minimize_to_tray_setting(const SharedState& state) {
  if (!state) return std::nullopt;
  auto conn = state->db_conn.lock();
  return db::read_bool_setting(*conn, "minimize_to_tray");
}

void on_activate(GtkApplication* app, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  if (shell->started) {
    // A second start of the desk asked for the window.
    logging::debug(logging::kTargetLib, "another start brought the window forward");
    platform::show_main_window();
    return;
  }
  shell->started = true;
  platform::AppHandle handle(app);
  StartupOptions options;
  options.data_dir = shell->data_dir;
  Result<SharedState> state = setup_hook(handle, options);
  if (!state.ok()) {
    shell->exit_status = kStartupFailureStatus;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  shell->state = std::move(state).value();
  shell->window_options.web_data_dir = shell->state->data_dir / "webview";
  shell->window_options.routes.push_back({std::string(commands::kMemberPhotoPath), member_photo_route(shell->state)});
  shell->window_options.routes.push_back({std::string(platform::kCommandReplyPath), platform::serve_command_reply});
  const std::string origin = platform::page_origin(shell->window_options);
  GtkWindow* window = platform::create_main_window(
      app, shell->context, shell->window_options, [shell, handle, origin](WebKitWebView* view) {
        commands::CommandContext context = command_context(shell->state, handle);
        // Only the window's bridge has a window to show the save dialog over.
        context.save_dialog = platform::native_save_dialog();
        platform::install_command_bridge(view, std::move(context), origin);
      });
  platform::handle_close_requests(
      window, [shell] { return main_window_close_action(shell->state, platform::tray_created()); });
  if (shell->window_options.automation) {
    // A driver closing its browsing context is done with the desk.
    g_signal_connect(platform::main_web_view(), "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       end_application(static_cast<Shell*>(data)->state, 0);
                     }),
                     shell);
  }
}

bool dev_server_requested(int argc, char** argv) {
  const char* env = std::getenv("PALVEX_DEV_SERVER");
  if (env && std::string_view(env) == "1") return true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dev-server") return true;
  }
  return false;
}

// Hands the window request to the desk that holds the data folder; false
// when no desk answers on the session bus.
bool forward_to_running_desk(const std::string& app_id) {
  if (!platform::session_bus_address()) return false;
  GtkApplication* remote = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  bool forwarded = false;
  if (remote && g_application_register(G_APPLICATION(remote), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(remote))) {
    g_application_activate(G_APPLICATION(remote));
    // The request must leave before this process does.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(remote))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    forwarded = true;
  }
  if (remote) g_object_unref(remote);
  return forwarded;
}

}  // namespace

StartupError startup_error_from(const AppError& error) { return StartupError{error.detail}; }

commands::CommandContext command_context(SharedState state, const platform::AppHandle& app) {
  return commands::CommandContext{
      std::move(state), page_events_of(app),
      commands::LaunchAtLogin{platform::enable_launch_at_login, platform::disable_launch_at_login}, nullptr};
}

SharedState new_app_state(std::unique_ptr<AppState> state) { return SharedState(std::move(state)); }

bool launch_at_startup_setting(AppState& state) {
  auto conn = state.db_conn.lock();
  return db::read_bool_setting(*conn, "launch_at_startup");
}

void start_listener_threads(const SharedState& state) {
  (void)util::spawn_named_thread("palvex-device-listen", [state] { hikvision::run_event_listener(state); });
  (void)util::spawn_named_thread("palvex-alert-streams", [state] { hikvision::supervise_alert_streams(state); });
  // Records what the two above take in, and first what a kill left behind.
  (void)util::spawn_named_thread("palvex-event-recorder", [state] { hikvision::run_event_recorder(state); });
}

void start_sync_threads(const platform::AppHandle& app, const SharedState& state) {
  (void)util::spawn_named_thread("palvex-device-poll", [state] { sync::device_poll_loop(state); });
  // Before "palvex-sync", whose cycles (like settings saves) ask it for the
  // retention purges.
  (void)sync::start_purge_thread(state);
  (void)util::spawn_named_thread("palvex-sync",
                                 [events = page_events_of(app), state] { sync::sync_loop(events, state); });
}

Result<SharedState> setup_app(const platform::AppHandle& app, const StartupOptions& options) {
  // Once, before any thread of ours starts: the report is read unlocked.
  static std::once_flag report_set;
  std::call_once(report_set, [] { util::set_thread_failure_report(log_thread_failure); });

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
  // The inbox of pushed events beside it: part of the database.
  Result<std::shared_ptr<db::EventInbox>> inbox = db::EventInbox::open(data_dir / db::kEventInboxFileName);
  if (!inbox.ok()) return fail_startup(guard, inbox.error());

  // 5. Default administrator.
  Status seeded = auth::seed_default_administrator(conn, data_dir);
  if (!seeded.ok()) return fail_startup(guard, seeded.error());

  // 6. Data key: only a key file that exists but cannot be read stops
  // start-up. 7. Cloud setup import, which cannot fail.
  std::unique_ptr<secure_storage::CredentialEntry> keychain =
      platform::secret_service_entry(PALVEX_APP_IDENTIFIER, std::string(secure_storage::kKeyAccount));
  Result<DataKey> loaded_key = secure_storage::load_or_create_data_key(data_dir, *keychain);
  if (!loaded_key.ok()) return fail_startup(guard, loaded_key.error());
  const DataKey data_key = *loaded_key;
  import_cloud_setup(conn, data_key, data_dir);

  // 8. The shared state.
  auto fresh = std::make_unique<AppState>();
  *fresh->db_conn.lock() = std::move(conn);
  fresh->data_dir = data_dir;
  fresh->db_path = db_path;
  fresh->log_dir = log_dir;
  fresh->data_key = data_key;
  *fresh->log_guard.lock() = std::move(guard);
  fresh->event_inbox = std::move(inbox).value();
  SharedState state = new_app_state(std::move(fresh));

  if (options.start_workers) {
    // 9. to 11. Worker threads around the Local Network request.
    start_listener_threads(state);
    local_network::request_local_network_permission();
    start_sync_threads(app, state);

    // 12. Tray.
    Status tray = platform::create_tray(app, desk_tray_actions(state), data_dir / "icons");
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

platform::CloseAction main_window_close_action(const SharedState& state, bool tray_present) {
  return platform::close_action(minimize_to_tray_setting(state), tray_present);
}

platform::TrayActions desk_tray_actions(const SharedState& state) {
  platform::TrayActions actions;
  actions.show = [] { platform::show_main_window(); };
  actions.local_network = [] {
    local_network::request_local_network_permission();
    local_network::open_local_network_pane();
  };
  actions.quit = [state] { end_application(state, 0); };
  return actions;
}

void end_application(const SharedState& state, int status) {
  if (state) {
    // Holding the database ends every write first: no worker is left half
    // way through one, and none starts another while the process goes.
    auto conn = state->db_conn.lock();
    state->log_guard.lock()->reset();
    std::fflush(stdout);
    std::fflush(stderr);
    // The worker threads never stop, so nothing may run the destructors of
    // what they still use.
    std::_Exit(status);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run(int argc, char** argv) {
  // Before any thread exists, so every arena keeps to it.
  util::limit_heap_retention();
  Result<platform::AppContext> context = platform::build_app_context_on_own_thread();
  if (!context.ok()) {
    std::fprintf(stderr, "%s %s\n", context.error().message.c_str(), context.error().detail.c_str());
    return kStartupFailureStatus;
  }
  Shell shell;
  shell.context = std::move(context).value();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") shell.window_options.automation = true;
  }
  shell.window_options.dev_server = dev_server_requested(argc, argv);

  // One desk per data folder. When the folder cannot be named or made,
  // start-up reports it.
  Result<std::filesystem::path> default_dir = platform::application_data_dir();
  std::optional<platform::InstanceLock> lock;
  std::string app_id = PALVEX_APP_IDENTIFIER;
  if (default_dir.ok() && platform::create_private_dir(default_dir.value()).ok()) {
    shell.data_dir = default_dir.value();
    app_id = platform::instance_application_id(shell.data_dir);
    lock.emplace(shell.data_dir);
    if (lock->state() == platform::InstanceLock::State::HeldElsewhere) {
      if (!forward_to_running_desk(app_id)) {
        std::fprintf(stderr, "Palvex System is already running for the data folder %s\n", shell.data_dir.c_str());
      }
      return 0;
    }
  }
  // Without a session bus the application cannot register a name; the lock
  // alone keeps the desk single.
  GApplicationFlags flags = platform::session_bus_address() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GtkApplication* app = gtk_application_new(app_id.c_str(), flags);
  if (!app) {
    std::fprintf(stderr, "error while running Palvex System: the application could not be built\n");
    return kStartupFailureStatus;
  }
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
  if (shell.exit_status != 0) status = shell.exit_status;
  if (shell.state) end_application(shell.state, status);
  g_object_unref(app);
  return status;
}

}  // namespace palvex
