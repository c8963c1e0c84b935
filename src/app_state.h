// The one object that every thread and every command shares. Created once
// by start-up, held by shared_ptr and never replaced while the process runs.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/session.h"
#include "db/connection.h"
#include "db/event_inbox.h"
#include "logging/log_guard.h"
#include "secure_storage/data_key.h"
#include "util/guarded.h"

namespace palvex {

namespace sync {
// The one summary of synchronisation that the desk shows. Its slot is part
// of the shared state, so the value lives here; building, storing and
// announcing it belong to sync/sync_status.h. Fields are in the key order of
// its JSON form.
struct SyncStatus {
  std::string state;
  std::string internet;
  std::string palvex_api;
  std::string attendance_cloud;
  std::string hikvision;
  std::string cloud_sync;
  int64_t pending_count = 0;
  std::optional<std::string> last_member_sync_at;
  std::optional<std::string> last_cloud_sync_at;
  std::optional<std::string> last_error;
  bool offline_mode = false;
};
}  // namespace sync

// The periodic sync thread's timed wait between cycles; a sync request
// wakes it early.
struct SyncControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool sync_requested = false;
};

// Retention purges, one at a time in the whole desk: a settings save and
// every sync cycle only ask for one, and "palvex-purge" runs it (see
// sync/purge_requests.h).
struct PurgeControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;  // a purge is owed
  bool running = false;    // one runs now
  bool served = false;     // "palvex-purge" runs; else the asker runs it
};

struct AppState {
  // Every reader and writer locks it for one unit of work and never across a
  // network call.
  Guarded<db::Connection> db_conn;
  // Never locked together with db_conn.
  Guarded<std::map<std::string, auth::Session>> sessions;
  Guarded<sync::SyncStatus> status_slot;
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::filesystem::path log_dir;
  DataKey data_key{};
  Guarded<std::optional<logging::LogGuard>> log_guard;
  SyncControl sync_control;
  // Held for a whole sync cycle or device-poll pass.
  std::mutex sync_cycle_lock;
  PurgeControl purge_control;
  // Pushed events wait here, durable, until the recorder moves them into
  // db_conn; the listener's acknowledgement never waits for db_conn. Set by
  // start-up before the listener threads start; without one, pushed events
  // are recorded at once.
  std::shared_ptr<db::EventInbox> event_inbox;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace palvex
