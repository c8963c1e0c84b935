#include "db/outside_checkpoints.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace palvex::db {
namespace {

// SQLite's own threshold, in WAL pages, at which a commit copies the WAL
// into the database file; the main connection keeps it outside long work.
constexpr int kAutoCheckpointPages = 1'000;
// What run() lets the WAL grow to before it copies (40 MB of 4 kB pages).
// Long work writes the same index pages again piece after piece; a copy
// writes only the last of them, with one disk sync, so fewer copies write
// far less. A copy per piece made the purge spend half its time in them.
constexpr int kOutsideCheckpointPages = 10'000;
// Pages of WAL written without a disk sync (by commits that leave it to the
// next one, as the purge's do) after which run() syncs the WAL itself, so
// that the next commit which syncs (a visit's, under the lock) finds little
// to write.
constexpr int kOutsideSyncPages = 1'000;

// The pieces of long work that keep a main connection's checkpoints outside
// now, and the pages its WAL held after its last commit. Work on different
// threads overlaps (the purge beside a member download); only the last one
// to end may give the commits their checkpoints back, or the other's commits
// would copy the WAL inside the lock again. Entries are changed under the
// main connection's lock as well; their address stays put while they live.
struct Holders {
  int count = 0;
  std::atomic<int> wal_pages{0};
};
std::mutex g_holders_mutex;
std::map<sqlite3*, Holders> g_holders;

// The WAL hook of a connection whose checkpoints are outside: it only notes
// the size of the log.
int note_wal_pages(void* pages, sqlite3*, const char*, int wal_pages) {
  static_cast<std::atomic<int>*>(pages)->store(wal_pages);
  return SQLITE_OK;
}

// The entry's page count, the hook set on the first holder.
std::atomic<int>* hold_outside(sqlite3* main) {
  std::lock_guard lock(g_holders_mutex);
  Holders& holders = g_holders[main];
  if (holders.count++ == 0) sqlite3_wal_hook(main, note_wal_pages, &holders.wal_pages);
  return &holders.wal_pages;
}

// Gives the commits their checkpoints back (replacing the hook) when no
// other work keeps them outside any more.
void release_outside(sqlite3* main) {
  std::lock_guard lock(g_holders_mutex);
  auto it = g_holders.find(main);
  if (it != g_holders.end() && --it->second.count > 0) return;
  sqlite3_wal_autocheckpoint(main, kAutoCheckpointPages);
  if (it != g_holders.end()) g_holders.erase(it);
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
  wal_fd_ = ::open((std::string(file) + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  // Without the automatic checkpoint (the hook replaces it), commits leave
  // the WAL alone.
  wal_pages_ = hold_outside(conn->raw());
}

OutsideCheckpoints::~OutsideCheckpoints() {
  if (!own_) return;
  checkpoint();
  if (wal_fd_ >= 0) ::close(wal_fd_);
  auto conn = main_.lock();
  // Back to the threshold, not to a value read at the start: two pieces of
  // long work that overlap must not leave the connection without checkpoints.
  release_outside(conn->raw());
}

void OutsideCheckpoints::run() {
  if (!own_) return;
  const int pages = wal_pages_->load();
  if (pages >= kOutsideCheckpointPages) {
    checkpoint();
    return;
  }
  // A WAL begun again after a copy counts from its start.
  if (pages < synced_pages_) synced_pages_ = 0;
  if (wal_fd_ >= 0 && pages - synced_pages_ >= kOutsideSyncPages && ::fdatasync(wal_fd_) == 0) synced_pages_ = pages;
}

void OutsideCheckpoints::checkpoint() {
  sqlite3_wal_checkpoint_v2(own_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  synced_pages_ = 0;
}

}  // namespace palvex::db
