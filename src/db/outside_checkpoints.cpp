#include "db/outside_checkpoints.h"

#include <map>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace palvex::db {
namespace {

// SQLite's own threshold, in WAL pages, at which a commit copies the WAL
// into the database file; the main connection keeps it outside long work.
constexpr int kAutoCheckpointPages = 1'000;

// How many pieces of long work keep each main connection's checkpoints
// outside now. Work on different threads overlaps (the purge beside a member
// download); only the last one to end may give the commits their
// checkpoints back, or the other's commits would copy the WAL inside the
// lock again.
std::mutex g_holders_mutex;
std::map<sqlite3*, int> g_holders;

void hold_outside(sqlite3* main) {
  std::lock_guard lock(g_holders_mutex);
  ++g_holders[main];
}

// True when no other work keeps them outside any more.
bool release_outside(sqlite3* main) {
  std::lock_guard lock(g_holders_mutex);
  auto it = g_holders.find(main);
  if (it == g_holders.end()) return true;
  if (--it->second > 0) return false;
  g_holders.erase(it);
  return true;
}

}  // namespace

OutsideCheckpoints::OutsideCheckpoints(Guarded<Connection>& main) : main_(main) {
  auto conn = main_.lock();
  if (!conn->is_open()) return;
  const char* file = sqlite3_db_filename(conn->raw(), "main");
  if (file == nullptr || *file == '\0') return;
  Result<Connection> own = Connection::open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!own.ok()) return;
  sqlite3_busy_timeout(own->raw(), 1'000);
  // A first read opens the WAL, without which a checkpoint does nothing.
  if (!own->exec_script("PRAGMA schema_version;").ok()) return;
  own_ = std::move(*own);
  hold_outside(conn->raw());
  sqlite3_wal_autocheckpoint(conn->raw(), 0);
}

OutsideCheckpoints::~OutsideCheckpoints() {
  if (!own_) return;
  run();
  auto conn = main_.lock();
  // Back to the threshold, not to a value read at the start: two pieces of
  // long work that overlap must not leave the connection without checkpoints.
  if (release_outside(conn->raw())) sqlite3_wal_autocheckpoint(conn->raw(), kAutoCheckpointPages);
}

void OutsideCheckpoints::run() {
  if (own_) sqlite3_wal_checkpoint_v2(own_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace palvex::db
