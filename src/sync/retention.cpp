#include "sync/retention.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/outside_checkpoints.h"
#include "db/store.h"
#include "logging/logging.h"
#include "util/time.h"

namespace palvex::sync {

namespace {

// Where the last batch ended. Rows are walked in (time, id) order, which the
// time index gives with its row ids, so the old rows the cloud does not hold
// yet are passed once in the whole purge, not once per batch.
constexpr std::chrono::milliseconds kPauseBetweenBatches{1};
// A batch that held the lock longer than this halves the next one (down to
// the smallest); one quicker than the second doubles it (up to
// kPurgeBatchRows).
constexpr std::chrono::milliseconds kSlowBatch{20};
constexpr std::chrono::milliseconds kQuickBatch{8};
constexpr int64_t kSmallestBatchRows = 100;

struct PurgeCursor {
  std::string time;
  int64_t id = 0;
};

// One table's old synced rows: its time column and what a batch needs.
struct PurgeTable {
  std::string_view table;
  std::string_view time_column;
};

constexpr PurgeTable kVisits{"attendance_events", "device_event_time"};
constexpr PurgeTable kRawEvents{"device_events", "event_time"};

struct Batch {
  std::string ids_json = "[";
  std::string uuids_json = "[";
  int64_t rows = 0;      // synced rows, to be deleted
  int64_t examined = 0;  // old rows looked at
};

// Looks at the next old rows after the cursor, at most a batch of them:
// first the rest of the cursor's own time, then later times. Only the synced
// ones join the batch, but the cursor passes the others too, so no batch
// walks more than its own rows. `time < 'YYYY-MM-DD'` holds exactly for
// times dated before the cutoff day (a time text starts with its date).
Status read_batch(db::Connection& conn, const PurgeTable& table, const std::string& cutoff, PurgeCursor& cursor,
                  int64_t batch_rows, Batch& batch) {
  const std::string time(table.time_column);
  const std::string head =
      "SELECT id, event_uuid, " + time + ", cloud_sync_status = 'synced' FROM " + std::string(table.table) + " WHERE ";
  const std::string order = " ORDER BY " + time + ", id LIMIT ?3";
  const std::string ranges[] = {head + time + " = ?1 AND id > ?2 AND " + time + " < ?4" + order,
                                head + time + " > ?1 AND " + time + " < ?4" + order};
  for (const std::string& sql : ranges) {
    const int64_t room = batch_rows - batch.examined;
    if (room <= 0) break;
    PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
    PV_RETURN_IF_ERROR(stmt.bind_all(cursor.time, cursor.id, room, cutoff));
    PurgeCursor last = cursor;
    while (true) {
      PV_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) break;
      ++batch.examined;
      last = {stmt.column_text(2), stmt.column_int64(0)};
      if (stmt.column_int64(3) != 1) continue;
      if (batch.rows++ > 0) {
        batch.ids_json += ',';
        batch.uuids_json += ',';
      }
      batch.ids_json += std::to_string(stmt.column_int64(0));
      batch.uuids_json += nlohmann::json(stmt.column_text(1)).dump();
    }
    cursor = last;
  }
  batch.ids_json += ']';
  batch.uuids_json += ']';
  return ok_status();
}

// While it lives, commits on the connection leave the disk sync of the WAL to
// the next commit that asks for one. A purge batch needs no sync of its own:
// lost in a power cut, its rows come back and go with the next purge, and
// the next visit's commit syncs the log with the batch in it. With its own
// sync each batch held the lock as long as the disk took (seconds at times).
// Made and ended under the lock, outside any transaction.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(db::Connection& conn) : conn_(conn) {
    prior_ = conn_.query_int64("PRAGMA synchronous").value_or(kFull);
    if (prior_ > kNormal) (void)conn_.exec_script("PRAGMA synchronous = NORMAL");
  }
  ~UnsyncedCommits() {
    if (prior_ > kNormal) (void)conn_.exec_script("PRAGMA synchronous = " + std::to_string(prior_));
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  static constexpr int64_t kNormal = 1;
  static constexpr int64_t kFull = 2;
  db::Connection& conn_;
  int64_t prior_ = kFull;
};

struct BatchResult {
  int64_t deleted = 0;
  bool last = false;  // fewer rows than a full batch were left
};

// One batch in one short transaction: the visits' open upload items are
// closed (found from the batch's own rows through the entity index, never by
// walking every old visit), then the rows go.
Result<BatchResult> purge_batch(db::Connection& conn, const PurgeTable& table, const std::string& cutoff,
                                PurgeCursor& cursor, int64_t batch_rows) {
  Batch batch;
  PV_RETURN_IF_ERROR(read_batch(conn, table, cutoff, cursor, batch_rows, batch));
  const bool last = batch.examined < batch_rows;
  if (batch.rows == 0) return BatchResult{0, last};
  const UnsyncedCommits unsynced(conn);
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(conn));
  if (table.table == kVisits.table) {
    PV_RETURN_IF_ERROR(conn.execute(
        "UPDATE sync_queue SET status = 'done', updated_at = ?2 WHERE queue_type = 'cloud_attendance' "
        "AND entity_id IN (SELECT value FROM json_each(?1)) AND status IN ('pending', 'error')",
        batch.uuids_json, util::now_rfc3339()));
  }
  PV_RETURN_IF_ERROR(conn.execute(
      "DELETE FROM " + std::string(table.table) + " WHERE id IN (SELECT value FROM json_each(?1))", batch.ids_json));
  const int64_t deleted = conn.changes();
  PV_RETURN_IF_ERROR(tx.commit());
  return BatchResult{deleted, last};
}

// The next batch's size from how long the last one held the lock: a busy
// disk makes each commit slower, and a smaller batch keeps the hold short.
int64_t next_batch_rows(int64_t rows, std::chrono::steady_clock::duration held) {
  if (held > kSlowBatch) return std::max(kSmallestBatchRows, rows / 2);
  if (held < kQuickBatch) return std::min(kPurgeBatchRows, rows * 2);
  return rows;
}

// Purges one table batch by batch, taking the lock for each batch alone;
// the WAL is copied into the database file between batches, outside it.
// The mutex is not fair: a thread that takes it again at once would starve
// the listener, so each batch is followed by a short pause.
Result<int64_t> purge_table(AppState& state, const PurgeTable& table, const std::string& cutoff,
                            db::OutsideCheckpoints& checkpoints) {
  int64_t total = 0;
  int64_t batch_rows = kPurgeBatchRows;
  PurgeCursor cursor;
  while (true) {
    {
      auto conn = state.db_conn.lock();
      const auto locked = std::chrono::steady_clock::now();
      PV_ASSIGN_OR_RETURN(const BatchResult batch, purge_batch(*conn, table, cutoff, cursor, batch_rows));
      total += batch.deleted;
      if (batch.last) return total;
      batch_rows = next_batch_rows(batch_rows, std::chrono::steady_clock::now() - locked);
    }
    checkpoints.run();
    std::this_thread::sleep_for(kPauseBetweenBatches);
  }
}

}  // namespace

Result<PurgeCounts> purge_old_attendance(AppState& state) {
  std::optional<std::string> cutoff;
  {
    auto conn = state.db_conn.lock();
    cutoff = util::retention_cutoff_date(db::read_int_setting(*conn, "attendance_retention_days", 0));
  }
  if (!cutoff) return PurgeCounts{};

  PurgeCounts counts;
  {
    db::OutsideCheckpoints checkpoints(state.db_conn);
    PV_ASSIGN_OR_RETURN(counts.attendance, purge_table(state, kVisits, *cutoff, checkpoints));
    PV_ASSIGN_OR_RETURN(counts.devices, purge_table(state, kRawEvents, *cutoff, checkpoints));
  }
  if (counts.attendance > 0 || counts.devices > 0) {
    logging::info(logging::kTargetDb, "purged attendance older than retention",
                  {{"attendance", counts.attendance}, {"devices", counts.devices}, {"cutoff", *cutoff}});
  }
  return counts;
}

}  // namespace palvex::sync
