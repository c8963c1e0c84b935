#include "hikvision/screen_name.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/store.h"
#include "hikvision/attendance_settings.h"
#include "hikvision/client.h"
#include "hikvision/next_scan.h"
#include "hikvision/person.h"
#include "hikvision/pin_store.h"
#include "hikvision/push_lock.h"
#include "hikvision/saved_connection.h"
#include "logging/logging.h"
#include "util/guarded.h"
#include "util/thread.h"
#include "util/time.h"

namespace palvex::hikvision {

namespace {

struct ScreenNameJob {
  int64_t device_id = 0;
  int64_t palvex_user_id = 0;
  std::string screen_name;
  int64_t serial = 0;
};

void warn_failed(const ScreenNameJob& job, const AppError& error) {
  logging::warn(logging::kTargetSync, "device name Check-in/out update failed",
                {{"serial", job.serial}, {"message", error.message}, {"detail", error.detail}});
}

// The record is pushed whole, door right included: the terminal and the
// member's access are read again under the pair's lock, so a revocation
// delivered meanwhile is never undone by this push.
void update_screen_name(const SharedState& state, const ScreenNameJob& job) {
  PersonPushLock push_lock(job.device_id, job.palvex_user_id);
  std::optional<db::DeviceRecord> device;
  std::optional<db::MemberRecord> member;
  {
    auto conn = state->db_conn.lock();
    auto loaded_device = db::load_device_record(*conn, job.device_id);
    if (!loaded_device.ok()) return warn_failed(job, loaded_device.error());
    auto loaded_member = db::load_member_record(*conn, job.palvex_user_id);
    if (!loaded_member.ok()) return warn_failed(job, loaded_member.error());
    device = std::move(loaded_device).value();
    member = std::move(loaded_member).value();
  }
  // A terminal or member removed since the scan is left to member delivery.
  if (!device || !member) return;
  Result<DeviceConnection> connection = stored_device_connection(state->data_key, *device, database_pin_store(state));
  if (!connection.ok()) return;

  const Status pushed = push_member_to_device(*connection, std::to_string(job.palvex_user_id), job.screen_name,
                                              member_access_flag(*member), member->valid_until);
  if (!pushed.ok()) return warn_failed(job, pushed.error());
  logging::info(logging::kTargetSync, "device screen name updated for next scan",
                {{"serial", job.serial}, {"screen_name", job.screen_name}});
}

// The prompts waiting for one terminal's worker, oldest first, at most one
// per member: a newer prompt of the same member takes the older one's place.
struct TerminalPrompts {
  std::vector<ScreenNameJob> waiting;
  bool worker_running = false;
};

// Never destroyed: workers may still run while the process ends.
Guarded<std::map<int64_t, TerminalPrompts>>& prompt_queues() {
  static auto* queues = new Guarded<std::map<int64_t, TerminalPrompts>>();
  return *queues;
}

// The next prompt for the terminal, or none, and then the worker ends.
std::optional<ScreenNameJob> next_job(int64_t device_id) {
  auto queues = prompt_queues().lock();
  TerminalPrompts& prompts = (*queues)[device_id];
  if (prompts.waiting.empty()) {
    queues->erase(device_id);
    return std::nullopt;
  }
  ScreenNameJob job = std::move(prompts.waiting.front());
  prompts.waiting.erase(prompts.waiting.begin());
  return job;
}

}  // namespace

std::string read_next_prompt_word(AppState& state, int64_t palvex_user_id) {
  std::string mode;
  {
    auto conn = state.db_conn.lock();
    mode = read_attendance_mode(*conn);
  }
  const std::string today = util::local_today();
  std::optional<std::string> last;
  {
    auto conn = state.db_conn.lock();
    auto found = db::last_direction_today(*conn, palvex_user_id, today);
    if (found.ok()) last = *found;
  }
  return next_prompt_word(mode, last);
}

void start_screen_name_worker(const SharedState& state, NextScanPrompt prompt) {
  // The word is decided now, right after the scan was recorded.
  ScreenNameJob job;
  job.device_id = prompt.device_id;
  job.palvex_user_id = prompt.palvex_user_id;
  job.serial = prompt.serial;
  job.screen_name = screen_name(prompt.display_name, read_next_prompt_word(*state, prompt.palvex_user_id));
  const std::string thread_name = "palvex-screen-name-" + std::to_string(job.serial);
  const int64_t device_id = job.device_id;
  {
    // One worker per terminal, however busy its door: it pushes the waiting
    // prompts one after another.
    auto queues = prompt_queues().lock();
    TerminalPrompts& prompts = (*queues)[device_id];
    auto same_member = std::find_if(prompts.waiting.begin(), prompts.waiting.end(), [&](const ScreenNameJob& waiting) {
      return waiting.palvex_user_id == job.palvex_user_id;
    });
    if (same_member != prompts.waiting.end()) *same_member = std::move(job);
    else prompts.waiting.push_back(std::move(job));
    if (prompts.worker_running) return;
    prompts.worker_running = true;
  }
  const bool started = util::spawn_named_thread(thread_name, [state, device_id]() {
    // A prompt that fails unexpectedly is dropped, never the worker: the
    // terminal's entry would stay marked as served and get no worker again.
    while (std::optional<ScreenNameJob> next = next_job(device_id)) {
      try {
        update_screen_name(state, *next);
      } catch (const std::exception& e) {
        warn_failed(*next, new_app_error("The screen name could not be updated.", e.what()));
      } catch (...) {
        warn_failed(*next, new_app_error("The screen name could not be updated."));
      }
    }
  });
  // Without a worker the prompts are dropped; the next scan tries again.
  if (!started) prompt_queues().lock()->erase(device_id);
}

}  // namespace palvex::hikvision
