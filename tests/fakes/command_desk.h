// A desk for command tests: a migrated database in a temporary data folder
// inside a fresh AppState, and helpers to add accounts and read the tables.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "commands/dispatch.h"
#include "support/test_support.h"

namespace palvex::fakes {

class CommandDesk {
 public:
  CommandDesk();
  CommandDesk(const CommandDesk&) = delete;
  CommandDesk& operator=(const CommandDesk&) = delete;

  const SharedState& state() const { return state_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // The save dialog that the file commands of later calls see.
  void set_save_dialog(std::shared_ptr<commands::SaveDialog> dialog) { save_dialog_ = std::move(dialog); }

  // Dispatches one call with its arguments as JSON text.
  commands::DispatchOutcome call(const std::string& name, const std::string& args_json);
  // As call, for a body that must have run: the envelope parsed, keys in order.
  nlohmann::ordered_json envelope(const std::string& name, const std::string& args_json);
  // Signs in and returns the session token ("" when the sign-in failed).
  std::string sign_in(const std::string& username, const std::string& password);

  // Adds an account whose password hash is a cheap Argon2id PHC string.
  int64_t add_user(const std::string& username, const std::string& password, const std::string& status = "active",
                   bool must_change_password = false);
  void set_setting(const std::string& key, const std::string& value);
  // Runs a statement without parameters; a failure fails the test.
  void exec(const std::string& sql);
  // The first column of the first row as text ("" for NULL or no row).
  std::string query_text(const std::string& sql);
  int64_t count(const std::string& sql);
  // Every launch-at-login change the calls applied, in order: true enabled,
  // false disabled. The desk's calls never touch the real autostart entry.
  std::vector<bool> launch_at_login_applied();

 private:
  Status note_launch_at_login(bool enabled);

  testing::TempDir dir_;
  SharedState state_;
  std::mutex launch_mutex_;
  std::vector<bool> launch_at_login_;
  std::shared_ptr<commands::SaveDialog> save_dialog_;
};

// A cheap Argon2id PHC string of `password` (small parameters, for tests).
std::string quick_password_hash(const std::string& password);

}  // namespace palvex::fakes
