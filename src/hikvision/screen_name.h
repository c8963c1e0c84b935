// The next-scan prompt: after a granted scan the member's name on that
// terminal is rewritten with the direction of their next scan in front.
#pragma once

#include <cstdint>
#include <string>

#include "app_state.h"

namespace palvex::hikvision {

// The scan that asks for a new prompt.
struct NextScanPrompt {
  int64_t device_id = 0;       // the terminal where the scan happened
  int64_t palvex_user_id = 0;  // the cached member who scanned
  std::string display_name;    // the person's name as recorded, prompt word stripped
  int64_t serial = 0;          // the scan's serial number; names the worker thread
};

// The prompt word for the member's next scan (next_prompt_word) from the
// stored attendance mode and the member's last allowed scan of today; a day
// that cannot be read counts as no scan yet. Takes the database lock.
std::string read_next_prompt_word(AppState& state, int64_t palvex_user_id);

// Called after a newly recorded granted scan of a cached member that came in
// over the event listener or an alert stream (never for pulled events).
// Hands the prompt to the terminal's worker, starting it when none runs, and
// returns at once; every failure stays inside the worker. A terminal has one
// worker at a time, which pushes its waiting prompts in turn and ends when
// none is left; a member's newer prompt replaces one still waiting.
void start_screen_name_worker(const SharedState& state, NextScanPrompt prompt);

}  // namespace palvex::hikvision
