// Checkpoints of long database work, taken outside the database lock.
#pragma once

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

  // Copies what the WAL holds into the database file; call it without the
  // lock, between pieces of work. A failure is left to the next call.
  void run();

 private:
  Guarded<Connection>& main_;
  std::optional<Connection> own_;
};

}  // namespace palvex::db
