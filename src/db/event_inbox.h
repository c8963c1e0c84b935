// The durable inbox of pushed terminal events: a small SQLite file of its
// own beside the main database, with its own connection, so that taking an
// event in never waits for long work on the main database. The listener
// acknowledges an event once it is committed here; one recorder moves the
// rows into the main database in order and only then removes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// The inbox file's name in the data folder.
inline constexpr std::string_view kEventInboxFileName = "event-inbox.db";
// What the inbox's write-ahead log may keep of its file once the log starts
// over; a larger log is emptied as soon as the inbox is.
inline constexpr int64_t kInboxLogLimitBytes = 512 * 1024;

// One pushed event as it was taken in.
struct InboxEvent {
  int64_t device_id = 0;     // the terminal it came from
  std::string channel;       // "listener" or "alert_stream"
  std::string event_object;  // the event object's JSON text
  std::string received_at;   // arrival time (RFC 3339), stands in for an empty event time
};

struct InboxRow {
  int64_t id = 0;  // arrival order
  InboxEvent event;
};

struct InboxOptions {
  // How long a commit waits for another process that holds the file.
  std::chrono::milliseconds busy_timeout{5000};
};

class EventInbox {
 public:
  // Opens or creates the inbox file (WAL, full sync on commit).
  static Result<std::shared_ptr<EventInbox>> open(const std::filesystem::path& path, InboxOptions options = {});

  // Commits `events` and returns once they are durable, or with the failure
  // (then none of them is stored). Submissions that wait at the same moment
  // are committed together in one transaction.
  Status submit(std::vector<InboxEvent> events);

  // The oldest rows, at most `limit`.
  Result<std::vector<InboxRow>> oldest(std::size_t limit);
  // Removes every row up to and including `last_id` (once recorded). The
  // removal itself is not synced to disk: should it be lost, the rows are
  // moved again and found recorded already. When that empties the inbox and
  // its log has grown beyond kInboxLogLimitBytes, the log is emptied too.
  Status remove_through(int64_t last_id);
  Result<int64_t> count();

  // Commits so far; with wait_for_commit_after the recorder sleeps until
  // something new arrives.
  uint64_t commits();
  void wait_for_commit_after(uint64_t seen, std::chrono::milliseconds limit);

  // Held by whoever moves rows out, so two movers never take the same rows.
  std::mutex& mover_lock() { return mover_; }

  EventInbox(Connection conn, Connection mover_conn, std::chrono::milliseconds busy_timeout)
      : conn_(std::move(conn)), mover_conn_(std::move(mover_conn)), busy_timeout_(busy_timeout) {}

 private:
  struct Batch {
    std::vector<InboxEvent> events;
    bool done = false;
    Status result;
  };
  Status write(const std::vector<InboxEvent>& events);
  int64_t log_bytes();
  void empty_log();

  Connection conn_;  // the writer's
  // Taken around every write of either connection: they then never meet on
  // the file's own lock, whose busy wait sleeps in steps of up to 100 ms.
  std::mutex write_mutex_;
  // The mover's own connection: its reads, removals and the copying of the
  // log back into the file never hold up a commit.
  std::mutex mover_conn_mutex_;
  Connection mover_conn_;
  const std::chrono::milliseconds busy_timeout_;  // both connections'
  int64_t removed_since_checkpoint_ = 0;
  std::mutex mutex_;  // what follows
  std::condition_variable changed_;
  std::shared_ptr<Batch> pending_;
  bool writing_ = false;
  uint64_t commits_ = 0;
  std::mutex mover_;
};

}  // namespace palvex::db
