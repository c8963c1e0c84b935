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
#include "sync/sync_status.h"
#include "util/guarded.h"

namespace palvex {

// The periodic sync thread's timed wait between cycles; a sync request
// wakes it early.
struct SyncControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool sync_requested = false;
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
  // Pushed events wait here, durable, until the recorder moves them into
  // db_conn; the listener's acknowledgement never waits for db_conn. Set by
  // start-up before the listener threads start; without one, pushed events
  // are recorded at once.
  std::shared_ptr<db::EventInbox> event_inbox;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace palvex
