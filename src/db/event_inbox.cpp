#include "db/event_inbox.h"

#include <system_error>

namespace palvex::db {

namespace {

constexpr std::string_view kInboxSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;"
    "CREATE TABLE IF NOT EXISTS event_inbox ("
    " id INTEGER PRIMARY KEY,"
    " device_id INTEGER NOT NULL,"
    " channel TEXT NOT NULL,"
    " event_object TEXT NOT NULL,"
    " received_at TEXT NOT NULL);";

Result<Connection> open_inbox_connection(const std::filesystem::path& path, InboxOptions options) {
  // NOMUTEX leaves out SQLite's per-connection mutex, so the mutexes of EventInbox must keep each
  // connection to one thread at a time.
  PV_ASSIGN_OR_RETURN(Connection conn, Connection::open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                             SQLITE_OPEN_NOMUTEX));
  if (sqlite3_busy_timeout(conn.raw(), static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    return db_error(conn.raw());
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<EventInbox>> EventInbox::open(const std::filesystem::path& path, InboxOptions options) {
  PV_ASSIGN_OR_RETURN(Connection conn, open_inbox_connection(path, options));
  PV_RETURN_IF_ERROR(conn.exec_script(kInboxSchema));
  PV_ASSIGN_OR_RETURN(Connection mover, open_inbox_connection(path, options));
  // The log is copied back into the file by the mover (remove_through),
  // never inside the commit of an event.
  PV_RETURN_IF_ERROR(mover.exec_script("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;"));
  PV_RETURN_IF_ERROR(conn.exec_script("PRAGMA wal_autocheckpoint = 0;"));
  // Each time the log starts over, whichever connection starts it cuts the
  // file back to this size.
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kInboxLogLimitBytes) + ";";
  PV_RETURN_IF_ERROR(conn.exec_script(limit));
  PV_RETURN_IF_ERROR(mover.exec_script(limit));
  return std::make_shared<EventInbox>(std::move(conn), std::move(mover), options.busy_timeout);
}

// Only the one writer of the moment (see submit) uses conn_.
Status EventInbox::write(const std::vector<InboxEvent>& events) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  PV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn_));
  for (const InboxEvent& event : events) {
    // A failing insert returns before the commit, so it fails the whole batch, including the
    // events of other callers.
    PV_RETURN_IF_ERROR(conn_.execute(
        "INSERT INTO event_inbox(device_id, channel, event_object, received_at) VALUES (?1, ?2, ?3, ?4)",
        event.device_id, event.channel, event.event_object, event.received_at));
  }
  return tx.commit();
}

Status EventInbox::submit(std::vector<InboxEvent> events) {
  if (events.empty()) return ok_status();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!pending_) pending_ = std::make_shared<Batch>();
  // This share keeps the batch and its result readable after a writer has taken it out of
  // pending_.
  std::shared_ptr<Batch> mine = pending_;
  for (InboxEvent& event : events) mine->events.push_back(std::move(event));
  // One writer at a time; whoever finds none writes everything gathered so
  // far, its own batch included, while later arrivals gather the next one.
  while (!mine->done) {
    if (writing_) {
      changed_.wait(lock);
      continue;
    }
    writing_ = true;
    // pending_ is still this caller's own batch here, because a batch taken by another writer is
    // marked done before writing_ is seen false. Example: A writes batch 1 while B and C fill
    // batch 2; B then wakes, commits batch 2 for both, and C finds it done.
    std::shared_ptr<Batch> batch = std::move(pending_);
    pending_.reset();
    lock.unlock();
    Status written = write(batch->events);
    lock.lock();
    writing_ = false;
    batch->done = true;
    batch->result = std::move(written);
    // A failed write wakes its submitters too but is not counted, so wait_for_commit_after()
    // sleeps on.
    if (batch->result.ok()) ++commits_;
    changed_.notify_all();
  }
  return mine->result;
}

// New rows get an id above the highest one stored, so removing through the last id read here
// cannot hit later arrivals. Once the table is empty SQLite may hand out ids from 1 again, so an
// id names a row only while it is stored.
Result<std::vector<InboxRow>> EventInbox::oldest(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mover_conn_mutex_);
  PV_ASSIGN_OR_RETURN(Statement stmt,
                      mover_conn_.prepare("SELECT id, device_id, channel, event_object, received_at FROM event_inbox"
                                    " ORDER BY id LIMIT ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(static_cast<int64_t>(limit)));
  std::vector<InboxRow> rows;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    rows.push_back(InboxRow{stmt.column_int64(0), InboxEvent{stmt.column_int64(1), stmt.column_text(2),
                                                             stmt.column_text(3), stmt.column_text(4)}});
  }
  return rows;
}

Status EventInbox::remove_through(int64_t last_id) {
  constexpr int64_t kRowsPerCheckpoint = 256;
  // Fewer when the inbox is empty, so that at a quiet desk the log starts
  // over well within kInboxLogLimitBytes and is never cut inside a commit.
  constexpr int64_t kRowsPerQuietCheckpoint = 32;
  std::lock_guard<std::mutex> lock(mover_conn_mutex_);
  {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    PV_RETURN_IF_ERROR(mover_conn_.execute("DELETE FROM event_inbox WHERE id <= ?1", last_id));
  }
  removed_since_checkpoint_ += mover_conn_.changes();
  PV_ASSIGN_OR_RETURN(int64_t rows_left, mover_conn_.query_int64("SELECT EXISTS (SELECT 1 FROM event_inbox)"));
  // Under steady writes a passive checkpoint never catches up with the log,
  // so it never starts over and only grows: an empty inbox is the moment to
  // empty it.
  if (rows_left == 0 && log_bytes() > kInboxLogLimitBytes) {
    empty_log();
    removed_since_checkpoint_ = 0;
  } else if (removed_since_checkpoint_ >= (rows_left == 0 ? kRowsPerQuietCheckpoint : kRowsPerCheckpoint)) {
    // PASSIVE waits for no writer and makes none wait; what it cannot copy
    // now it copies next time.
    sqlite3_wal_checkpoint_v2(mover_conn_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    removed_since_checkpoint_ = 0;
  }
  return ok_status();
}

int64_t EventInbox::log_bytes() {
  const char* file = sqlite3_db_filename(mover_conn_.raw(), "main");
  if (file == nullptr || *file == '\0') return 0;
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(std::string(file) + "-wal", failed);
  return failed ? 0 : static_cast<int64_t>(size);
}

void EventInbox::empty_log() {
  // The copying and the sync of the file happen first, holding up no one;
  // then, with commits held back for the moment it takes, what came since is
  // copied and the log cut to nothing. A failure is left to the next time.
  sqlite3_wal_checkpoint_v2(mover_conn_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  // Commits wait meanwhile, so a reader of the file outside the desk (a
  // copy, the sqlite3 tool) is not waited for: the cut fails at once.
  sqlite3_busy_timeout(mover_conn_.raw(), 0);
  sqlite3_wal_checkpoint_v2(mover_conn_.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(mover_conn_.raw(), static_cast<int>(busy_timeout_.count()));
}

Result<int64_t> EventInbox::count() {
  std::lock_guard<std::mutex> lock(mover_conn_mutex_);
  return mover_conn_.query_int64("SELECT COUNT(*) FROM event_inbox");
}

uint64_t EventInbox::commits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commits_;
}

void EventInbox::wait_for_commit_after(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read commits() before looking for rows: a commit that lands in between makes the counts
  // differ, and this returns at once instead of sleeping through it.
  changed_.wait_for(lock, limit, [&] { return commits_ != seen; });
}

}  // namespace palvex::db
