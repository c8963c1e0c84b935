/*
 * Drains the event inbox into the main database in batches. A round reads the oldest rows, records
 * them under the database lock, commits, deletes the finished rows from the inbox and then starts
 * the prompts they produced. Committing before deleting means an interruption repeats work instead
 * of losing it. The outer loop waits for new commits after a good drain and backs off after a
 * failed one.
 */
#include "hikvision/event_recorder.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "hikvision/handle_event.h"
#include "logging/logging.h"

namespace palvex::hikvision {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(1000);
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::milliseconds(10000);

// Any channel text other than "alert_stream" counts as the listener. The peer address can stay
// empty because a set device id makes the lookup go by id.
EventSender sender_of(const db::InboxEvent& event) {
  return event.channel == "alert_stream" ? EventSender::alert_stream(event.device_id)
                                         : EventSender::listener_terminal("", event.device_id);
}

// One transaction: records `rows` in order until one fails. Gives the id of
// the last row dealt with (0 for none) and the prompts to start.
struct BatchResult {
  int64_t last_done = 0;
  std::vector<NextScanPrompt> prompts;
  Status failure;
};

// A failed row ends the batch but keeps the work before it: with rows 5, 6 and 7 and a failure at
// 7, last_done is 6 and rows 5 and 6 are committed.
Result<BatchResult> record_batch(const SharedState& state, const std::vector<db::InboxRow>& rows) {
  BatchResult result;
  auto conn = state->db_conn.lock();
  PV_ASSIGN_OR_RETURN(db::Transaction tx, db::Transaction::begin(*conn));
  for (const db::InboxRow& row : rows) {
    std::optional<AccessEvent> event = parse_access_event(row.event.event_object);
    if (event && is_recordable_push(*event)) {
      Result<PushedOutcome> outcome =
          record_pushed_event_locked(*conn, sender_of(row.event), std::move(*event), row.event.received_at);
      if (!outcome.ok()) {
        result.failure = outcome.error();
        break;
      }
      if (outcome->prompt) result.prompts.push_back(std::move(*outcome->prompt));
    }
    // Rows that do not parse or are not recordable get here too, so they leave the inbox instead
    // of blocking it.
    result.last_done = row.id;
  }
  if (result.last_done != 0) PV_RETURN_IF_ERROR(tx.commit());
  return result;
}

}  // namespace

Result<std::size_t> drain_event_inbox(const SharedState& state, std::size_t batch) {
  if (!state->event_inbox) return std::size_t{0};
  db::EventInbox& inbox = *state->event_inbox;
  std::lock_guard<std::mutex> mover(inbox.mover_lock());
  std::size_t moved = 0;
  for (;;) {
    PV_ASSIGN_OR_RETURN(std::vector<db::InboxRow> rows, inbox.oldest(batch));
    if (rows.empty()) return moved;
    PV_ASSIGN_OR_RETURN(BatchResult result, record_batch(state, rows));
    if (result.last_done != 0) {
      // A failure here leaves recorded rows in the inbox; moving them again
      // finds them recorded and changes nothing.
      PV_RETURN_IF_ERROR(inbox.remove_through(result.last_done));
      moved += static_cast<std::size_t>(
          std::count_if(rows.begin(), rows.end(), [&](const db::InboxRow& row) { return row.id <= result.last_done; }));
    }
    for (NextScanPrompt& prompt : result.prompts) start_screen_name_worker(state, std::move(prompt));
    if (!result.failure.ok()) return result.failure.error();
  }
}

void run_event_recorder(SharedState state, const std::atomic<bool>* stop) {
  if (!state->event_inbox) return;
  std::chrono::milliseconds pause{0};
  while (!stop || !*stop) {
    // Taken before the drain, so a commit that lands during it still counts as newer than `seen`
    // in the wait below.
    const uint64_t seen = state->event_inbox->commits();
    Result<std::size_t> moved = drain_event_inbox(state);
    if (!moved.ok()) {
      // The first failure lifts 0 to 250 ms; further ones give 500, 1000 and so on to 8000, then
      // 10000 from there on.
      pause = std::clamp(pause * 2, kFirstRetry, kLongestRetry);
      logging::warn(logging::kTargetSync, "inbox events could not be recorded yet",
                    {{"message", moved.error().message}, {"detail", moved.error().detail},
                     {"retry_ms", static_cast<int64_t>(pause.count())}});
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    state->event_inbox->wait_for_commit_after(seen, kIdleWait);
  }
}

}  // namespace palvex::hikvision
