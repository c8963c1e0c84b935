#include "sync/work_queue.h"

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "hikvision/client.h"
#include "sync/device_poll.h"
#include "sync/device_status.h"
#include "sync/member_delivery.h"
#include "logging/logging.h"
#include "sync/member_push_job.h"
#include "util/time.h"

namespace palvex::sync {
namespace {

// Per terminal: each terminal's pushes go on their own thread, so one slow
// or unreachable terminal holds up no other.
constexpr int64_t kDueItemsPerPass = 25;
// A terminal whose pushes take longer than this starts no further push in
// the pass; the pass (and the device polls after it) is not held for long.
constexpr std::chrono::seconds kPushBudget{5};
constexpr int64_t kOfflineRetrySecs = 30;
constexpr std::string_view kOfflineWaitText = "Waiting \xE2\x80\x94 device offline";
// Finished items are kept a week (for the sync queue list), then removed.
constexpr int64_t kDoneItemKeepSecs = 7 * 86'400;
constexpr int64_t kDoneItemsPerBatch = 5'000;

// The terminal part of a push item's entity id ("3" of "3:1042"), as the
// index of open pushes holds it.
constexpr std::string_view kTerminalOfItem = "substr(entity_id, 1, instr(entity_id, ':') - 1)";

// One due item as it was when this pass picked it up. The status, attempts
// and updated_at it had then tell whether it was re-queued while its push ran.
struct DueItem {
  int64_t id = 0;
  std::string payload_json;
  int64_t attempts = 0;
  std::string status;
  std::string updated_at;
};

// The terminals (as entity-id prefixes) that have open pushes, found one
// after the other through the index of open pushes, which holds no finished
// item.
Result<std::vector<std::string>> read_push_terminals(db::Connection& conn) {
  const std::string expr(kTerminalOfItem);
  // INDEXED BY: the planner would rather walk the entity index, finished
  // items and all.
  const std::string open_pushes = "SELECT " + expr +
                                  " FROM sync_queue INDEXED BY idx_sync_queue_push_due WHERE queue_type = "
                                  "'hikvision_member' AND status IN ('pending', 'error')";
  std::vector<std::string> terminals;
  {
    PV_ASSIGN_OR_RETURN(db::Statement lowest, conn.prepare(open_pushes + " ORDER BY " + expr + " LIMIT 1"));
    PV_ASSIGN_OR_RETURN(bool has_row, lowest.step());
    if (!has_row) return terminals;
    terminals.push_back(lowest.column_text(0));
  }
  PV_ASSIGN_OR_RETURN(db::Statement next,
                      conn.prepare(open_pushes + " AND " + expr + " > ?1 ORDER BY " + expr + " LIMIT 1"));
  while (true) {
    next.reset();
    PV_RETURN_IF_ERROR(next.bind_all(terminals.back()));
    PV_ASSIGN_OR_RETURN(bool has_row, next.step());
    if (!has_row) return terminals;
    terminals.push_back(next.column_text(0));
  }
}

// One terminal's due items: access withdrawn first, then other access
// changes, then routine re-pushes, each oldest first.
Result<std::vector<DueItem>> read_due_items(db::Connection& conn, const std::string& terminal, const std::string& now) {
  const std::string expr(kTerminalOfItem);
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT id, payload_json, attempts, status, updated_at FROM sync_queue "
                                   "INDEXED BY idx_sync_queue_push_due WHERE " + expr +
                                   " = ?1 AND queue_type = 'hikvision_member' AND "
                                   "status IN ('pending', 'error') AND (next_retry_at IS NULL OR next_retry_at <= ?2) "
                                   "ORDER BY priority DESC, id LIMIT ?3"));
  PV_RETURN_IF_ERROR(stmt.bind_all(terminal, now, kDueItemsPerPass));
  std::vector<DueItem> items;
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    items.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_int64(2), stmt.column_text(3),
                     stmt.column_text(4)});
  }
  return items;
}

std::string time_after(int64_t seconds) {
  util::OffsetDateTime now = util::local_now();
  return util::rfc3339_text(util::to_local(now.unix_seconds + seconds, now.nanos));
}

// The updates below touch the item only while it is still the one that was
// picked up: enqueue_sync_item may have reset it (new data, attempts 0) while
// the push ran without the lock, and that reset must not be overwritten, or
// the newer member data would never reach the terminal.
void record_push_success(const SharedState& state, const DueItem& item) {
  auto conn = state->db_conn.lock();
  (void)conn->execute(
      "UPDATE sync_queue SET status = 'done', last_error = NULL, updated_at = ?1 "
      "WHERE id = ?2 AND status = ?3 AND attempts = ?4 AND updated_at = ?5",
      util::now_rfc3339(), item.id, item.status, item.attempts, item.updated_at);
}

void record_push_failure(const SharedState& state, const DueItem& item, const AppError& error) {
  const int64_t attempts = item.attempts + 1;
  const bool offline = hikvision::is_offline_error(error);
  const std::string status = offline ? "pending" : "error";
  const std::string last_error = offline ? std::string(kOfflineWaitText) : error.message;
  const std::string next_retry_at = time_after(offline ? kOfflineRetrySecs : member_push_retry_delay_secs(attempts));
  auto conn = state->db_conn.lock();
  (void)conn->execute(
      "UPDATE sync_queue SET status = ?1, attempts = ?2, last_error = ?3, next_retry_at = ?4, updated_at = ?5 "
      "WHERE id = ?6 AND status = ?7 AND attempts = ?8 AND updated_at = ?9",
      status, attempts, last_error, next_retry_at, util::now_rfc3339(), item.id, item.status, item.attempts,
      item.updated_at);
}

// By id, as the listener picks the lowest id of an address: of two rows
// naming one address, the polled one is the one pushes are recorded for.
Result<std::vector<int64_t>> read_active_device_ids(db::Connection& conn) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("SELECT id FROM devices WHERE is_active = 1 ORDER BY id"));
  std::vector<int64_t> ids;
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    ids.push_back(stmt.column_int64(0));
  }
  return ids;
}

Result<std::optional<std::string>> read_device_address(db::Connection& conn, int64_t device_id) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("SELECT ip_address FROM devices WHERE id = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(device_id));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

// Works one terminal's due items in order until they run out, the
// terminal cannot be reached (the rest would only wait for the same time-out)
// or the pass's budget is spent.
void work_terminal_pushes(const SharedState& state, const std::vector<DueItem>& items,
                          std::chrono::steady_clock::time_point deadline) {
  for (const DueItem& item : items) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    MemberPushJob job = parse_member_push_payload(item.payload_json);
    Status pushed = deliver_member_to_device(state, job.palvex_user_id, job.device_id);
    if (pushed.ok()) {
      record_push_success(state, item);
      continue;
    }
    record_push_failure(state, item, pushed.error());
    if (hikvision::is_offline_error(pushed.error())) return;
  }
}

}  // namespace

int64_t member_push_retry_delay_secs(int64_t new_attempts) {
  // Indexed by the new attempt count; index 0 is never reached.
  static constexpr int64_t kDelays[] = {60, 60, 120, 300, 600};
  if (new_attempts < 0 || new_attempts >= static_cast<int64_t>(std::size(kDelays))) return 1'800;
  return kDelays[new_attempts];
}

Status work_member_pushes(const SharedState& state) {
  const auto deadline = std::chrono::steady_clock::now() + kPushBudget;
  std::vector<std::vector<DueItem>> per_terminal;
  {
    auto conn = state->db_conn.lock();
    const std::string now = util::now_rfc3339();
    PV_ASSIGN_OR_RETURN(const std::vector<std::string> terminals, read_push_terminals(*conn));
    for (const std::string& terminal : terminals) {
      PV_ASSIGN_OR_RETURN(std::vector<DueItem> items, read_due_items(*conn, terminal, now));
      if (!items.empty()) per_terminal.push_back(std::move(items));
    }
  }
  // Nothing may escape from here: a throw on this thread would destroy the
  // workers unjoined and end the desk.
  auto work = [&state, &per_terminal, deadline](size_t i) noexcept {
    try {
      work_terminal_pushes(state, per_terminal[i], deadline);
    } catch (...) {
      // The items stay due and are tried again in a later pass.
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < per_terminal.size(); ++i) {
    try {
      workers.emplace_back(work, i);
    } catch (const std::exception&) {
      // No thread to be had: this terminal's items wait for the next pass.
    }
  }
  if (!per_terminal.empty()) work(0);
  for (std::thread& worker : workers) worker.join();
  return ok_status();
}

Result<int64_t> remove_old_done_items(AppState& state) {
  const std::string cutoff = util::rfc3339_text(util::to_local(util::local_now().unix_seconds - kDoneItemKeepSecs));
  int64_t removed = 0;
  while (true) {
    {
      auto conn = state.db_conn.lock();
      PV_RETURN_IF_ERROR(conn->execute(
          "DELETE FROM sync_queue WHERE id IN (SELECT id FROM sync_queue INDEXED BY idx_sync_queue_done "
          "WHERE status = 'done' AND updated_at < ?1 LIMIT ?2)",
          cutoff, kDoneItemsPerBatch));
      const int64_t batch = conn->changes();
      removed += batch;
      if (batch < kDoneItemsPerBatch) return removed;
    }
    // The lock is released between batches, and the pause lets a waiting
    // recording take it (the mutex is not fair).
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<std::string> run_hikvision_sync(const SharedState& state) {
  PV_RETURN_IF_ERROR(work_member_pushes(state));

  std::vector<int64_t> device_ids;
  {
    auto conn = state->db_conn.lock();
    PV_ASSIGN_OR_RETURN(device_ids, read_active_device_ids(*conn));
  }
  if (device_ids.empty()) return std::string("not_configured");

  // Two rows naming the same address are one terminal: poll it once.
  std::set<std::string> polled_addresses;
  int answered = 0;
  int failed = 0;
  int unreachable = 0;
  for (int64_t device_id : device_ids) {
    std::optional<std::string> address;
    {
      auto conn = state->db_conn.lock();
      PV_ASSIGN_OR_RETURN(address, read_device_address(*conn, device_id));
    }
    if (!address || !polled_addresses.insert(*address).second) continue;
    auto summary = poll_device(state, device_id);
    if (summary.ok()) {
      ++answered;
      continue;
    }
    ++failed;
    logging::warn(logging::kTargetSync, "device event pull failed",
                  {{"device_id", device_id}, {"message", summary.error().message}, {"detail", summary.error().detail}});
    // A terminal that answered with a refusal is reachable: its error is
    // its own, not the network's.
    if (!hikvision::is_offline_error(summary.error())) continue;
    ++unreachable;
    auto conn = state->db_conn.lock();
    (void)mark_device_offline(*conn, device_id);
  }

  if (answered == 0 && unreachable == failed) return std::string("offline");
  if (failed > 0) return std::string("warning");
  {
    auto conn = state->db_conn.lock();
    PV_RETURN_IF_ERROR(db::write_sync_state(*conn, "last_hikvision_sync_at", util::now_rfc3339()));
  }
  return std::string("online");
}

}  // namespace palvex::sync
