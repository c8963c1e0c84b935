// Checkpoints and WAL disk syncs of long database work, taken outside the
// database lock.
#pragma once

#include <atomic>
#include <optional>

#include "db/connection.h"
#include "util/guarded.h"

namespace palvex::db {

// While it lives, commits on the guarded connection no longer copy the WAL
// into the database file (thousands of page writes and a disk sync, inside
// one hold of the lock); run() does it instead, from a connection of its
// own, as a passive checkpoint that waits for no lock and stops no writer.
// A database without a file (in memory) keeps its checkpoints as they are.
class OutsideCheckpoints {
 public:
  // Takes the lock of `main` for a moment.
  explicit OutsideCheckpoints(Guarded<Connection>& main);
  // Runs a last checkpoint and gives the commits their own back; takes the
  // lock, so never destroy it while holding the lock.
  ~OutsideCheckpoints();
  OutsideCheckpoints(const OutsideCheckpoints&) = delete;
  OutsideCheckpoints& operator=(const OutsideCheckpoints&) = delete;

  // Copies what the WAL holds into the database file once it holds 10,000
  // pages, and before that syncs the WAL to disk whenever 1,000 pages were
  // written since the last sync; call it without the lock, between pieces of
  // work. A failure is left to the next call.
  void run();

 private:
  // The copy itself, whatever the WAL holds.
  void checkpoint();

  Guarded<Connection>& main_;
  std::optional<Connection> own_;
  // Pages in the WAL after the main connection's last commit.
  const std::atomic<int>* wal_pages_ = nullptr;
  // The WAL file, for its disk syncs (-1 when it could not be opened), and
  // its pages at the last one.
  int wal_fd_ = -1;
  int synced_pages_ = 0;
};

}  // namespace palvex::db
