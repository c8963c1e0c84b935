/*
 * Builds a private application state over a freshly migrated database and runs commands against it
 * through the real dispatcher. Arguments go in as JSON text; call returns the raw outcome,
 * envelope parses an answered one, and sign_in takes the token from that. The table helpers work
 * on the same connection, and each holds its lock until it returns. Failures are reported as
 * non-fatal test failures, so helpers go on to return a fallback value.
 */
#include "fakes/command_desk.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/store.h"

namespace palvex::fakes {

std::string quick_password_hash(const std::string& password) {
  // A fixed salt makes the hash repeatable: the same password gives the same string each time.
  const std::string salt = "desk-test-salt-16";
  char out[256];
  // One pass over 64 KiB in one lane with a 32-byte result. The encoded string stays under 100
  // characters, well within the buffer.
  int rc = argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), 32, out,
                                 sizeof out);
  EXPECT_EQ(rc, ARGON2_OK);
  return out;
}

// dir_ is declared before state_, so the folder exists when the paths are built and outlives the
// desk's own hold on the state.
CommandDesk::CommandDesk() : state_(std::make_shared<AppState>()) {
  state_->data_dir = dir_.path();
  state_->db_path = dir_.path() / "palvex-system.db";
  state_->log_dir = dir_.path() / "logs";
  // Byte i is i * 7 + 1 cut to eight bits, so the key starts 1, 8, 15 and is the same for each
  // desk.
  for (size_t i = 0; i < state_->data_key.size(); ++i) state_->data_key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto opened = db::open_database(state_->db_path);
  EXPECT_TRUE(opened.ok()) << opened.error().detail;
  // The expectation above does not stop the constructor, and a failed result has no connection to
  // take.
  if (!opened.ok()) return;
  db::Connection conn = std::move(opened).value();
  // Migrations run on the local connection, before it is placed in the shared state where commands
  // can reach it.
  auto migrated = db::run_migrations(conn);
  EXPECT_TRUE(migrated.ok()) << migrated.error().detail;
  *state_->db_conn.lock() = std::move(conn);
}

commands::DispatchOutcome CommandDesk::call(const std::string& name, const std::string& args_json) {
  // The callbacks capture this desk, so it has to outlive whatever runs them.
  const commands::LaunchAtLogin launch_at_login{[this] { return note_launch_at_login(true); },
                                                [this] { return note_launch_at_login(false); }};
  // The context is built anew for each call, which is why a save dialog set between two calls
  // takes effect from the second.
  return commands::dispatch_command({state_, {}, launch_at_login, save_dialog_}, name,
                                    commands::CallPayload::from_json_text(args_json));
}

Status CommandDesk::note_launch_at_login(bool enabled) {
  // The same mutex guards the reader below, so a callback on another thread cannot change the list
  // while it is being copied.
  std::lock_guard<std::mutex> lock(launch_mutex_);
  launch_at_login_.push_back(enabled);
  return ok_status();
}

std::vector<bool> CommandDesk::launch_at_login_applied() {
  std::lock_guard<std::mutex> lock(launch_mutex_);
  return launch_at_login_;
}

nlohmann::ordered_json CommandDesk::envelope(const std::string& name, const std::string& args_json) {
  commands::DispatchOutcome outcome = call(name, args_json);
  EXPECT_EQ(outcome.kind, commands::DispatchOutcome::Kind::Answered) << name << ": " << outcome.text;
  // Text that is not JSON gives a discarded value instead of an exception, so callers check the
  // type before reading keys.
  return nlohmann::ordered_json::parse(outcome.text, nullptr, /*allow_exceptions=*/false);
}

std::string CommandDesk::sign_in(const std::string& username, const std::string& password) {
  // Building the arguments as JSON escapes quotes and backslashes in the name or password.
  nlohmann::json args = {{"username", username}, {"password", password}};
  nlohmann::ordered_json reply = envelope("login", args.dump());
  // The object check comes first because looking up a key in a non-object value is an error. A
  // missing "ok" reads as null and counts as a failed sign-in.
  if (!reply.is_object() || reply["ok"] != true) return "";
  return reply["data"]["token"].get<std::string>();
}

int64_t CommandDesk::add_user(const std::string& username, const std::string& password, const std::string& status,
                              bool must_change_password) {
  auto conn = state_->db_conn.lock();
  Status inserted = conn->execute(
      "INSERT INTO app_users(username, password_hash, role, status, must_change_password, created_at, updated_at) "
      "VALUES (?1, ?2, 'admin', ?3, ?4, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      username, quick_password_hash(password), status, must_change_password ? 1 : 0);
  EXPECT_TRUE(inserted.ok()) << inserted.error().detail;
  // Read while the lock is still held, so no other insert through the shared connection can change
  // the id in between.
  return conn->last_insert_rowid();
}

void CommandDesk::set_setting(const std::string& key, const std::string& value) {
  auto conn = state_->db_conn.lock();
  Status written = db::write_setting(*conn, key, value);
  EXPECT_TRUE(written.ok()) << written.error().detail;
}

void CommandDesk::exec(const std::string& sql) {
  auto conn = state_->db_conn.lock();
  Status status = conn->exec_script(sql);
  EXPECT_TRUE(status.ok()) << sql << ": " << status.error().detail;
}

std::string CommandDesk::query_text(const std::string& sql) {
  auto conn = state_->db_conn.lock();
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return "";
  auto has_row = stmt->step();
  // A failed step gives the same empty text as a missing row; only a failed prepare is reported to
  // the test.
  if (!has_row.ok() || !*has_row) return "";
  return stmt->column_text(0);
}

int64_t CommandDesk::count(const std::string& sql) {
  auto conn = state_->db_conn.lock();
  auto value = conn->query_int64(sql);
  EXPECT_TRUE(value.ok()) << sql;
  // COUNT(*) is never negative, so -1 cannot pass for a real count.
  return value.value_or(-1);
}

}  // namespace palvex::fakes
