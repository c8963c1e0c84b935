/*
 * Sets up a shared state with a migrated database and an event inbox beside it, then lets tests
 * seed rows and read back what was recorded. Events may still wait in the inbox, so count and text
 * drain it into the database before they query. The seeding helpers write straight to the tables
 * under the connection lock. event_notification stands apart from the desk and only builds the
 * JSON a terminal would push.
 */
#include "fakes/event_desk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/store.h"
#include "hikvision/event_recorder.h"

namespace palvex::testing {

// The temporary folder is created in place first, since its path is needed to open the database.
EventDesk::EventDesk() : dir_(std::in_place) { open(dir_->path() / "palvex-system.db", {}); }

// dir_ stays empty here, so the folder belongs to the caller and a second desk can open the same
// database after this one is gone.
EventDesk::EventDesk(const std::filesystem::path& db_path, db::InboxOptions inbox_options) {
  open(db_path, inbox_options);
}

void EventDesk::open(const std::filesystem::path& db_path, db::InboxOptions inbox_options) {
  db_path_ = db_path;
  state_ = std::make_shared<AppState>();
  state_->db_path = db_path;
  Result<db::Connection> opened = db::open_database(db_path);
  // A constructor cannot return an error, so the failure is recorded and the state is left without
  // a usable connection or an inbox.
  if (!opened.ok()) {
    ADD_FAILURE() << "open: " << opened.error().detail;
    return;
  }
  Status migrated = db::run_migrations(*opened);
  if (!migrated.ok()) ADD_FAILURE() << "migrate: " << migrated.error().detail;
  *state_->db_conn.lock() = std::move(opened).value();
  // The inbox path comes from the database's folder: /tmp/a/palvex-system.db puts it in /tmp/a.
  // Desks opened on the same database path therefore share one inbox file.
  Result<std::shared_ptr<db::EventInbox>> inbox =
      db::EventInbox::open(db_path.parent_path() / db::kEventInboxFileName, inbox_options);
  if (!inbox.ok()) {
    ADD_FAILURE() << "inbox: " << inbox.error().detail;
    return;
  }
  state_->event_inbox = std::move(inbox).value();
}

bool EventDesk::record_inbox() {
  // The number of moved events is dropped; callers learn only whether the drain worked.
  Result<std::size_t> moved = hikvision::drain_event_inbox(state_);
  return moved.ok();
}

int64_t EventDesk::add_device(const std::string& ip_address, const std::string& direction, bool active) {
  // Ids count 1, 2, 3 per desk object and are not read from the table. The id is also part of the
  // uuid and the name, so device 2 is "device-2" and "Door 2".
  const int64_t id = next_device_++;
  auto conn = state_->db_conn.lock();
  Status added = conn->execute(
      "INSERT INTO devices(id, device_uuid, name, ip_address, username, direction, is_active, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, 'admin', ?5, ?6, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      id, "device-" + std::to_string(id), "Door " + std::to_string(id), ip_address, direction, active ? 1 : 0);
  EXPECT_TRUE(added.ok()) << added.error().detail;
  return id;
}

void EventDesk::add_member(const MemberRow& member) {
  auto conn = state_->db_conn.lock();
  // Both timestamps are constants, so rows do not depend on when the test runs.
  Status added = conn->execute(
      "INSERT INTO members(palvex_user_id, name, access_allowed, account_status, membership_status, valid_until,"
      " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2026-01-01T00:00:00+00:00',"
      " '2026-01-01T00:00:00+00:00')",
      member.palvex_user_id, member.name, member.access_allowed ? 1 : 0, member.account_status,
      member.membership_status, member.valid_until);
  EXPECT_TRUE(added.ok()) << added.error().detail;
}

void EventDesk::set_setting(const std::string& key, const std::string& value) {
  auto conn = state_->db_conn.lock();
  Status written = db::write_setting(*conn, key, value);
  EXPECT_TRUE(written.ok()) << written.error().detail;
}

void EventDesk::exec(const std::string& sql) {
  auto conn = state_->db_conn.lock();
  Status done = conn->exec_script(sql);
  EXPECT_TRUE(done.ok()) << sql << ": " << done.error().detail;
}

int64_t EventDesk::count(const std::string& sql) {
  // Runs before the connection is locked, so the drain never starts while this function holds it.
  // Its result is not checked, so after a failed drain the query sees only what has reached the
  // database.
  record_inbox();
  auto conn = state_->db_conn.lock();
  Result<int64_t> value = conn->query_int64(sql);
  EXPECT_TRUE(value.ok()) << sql;
  return value.value_or(-1);
}

std::string EventDesk::text(const std::string& sql) {
  record_inbox();
  auto conn = state_->db_conn.lock();
  Result<db::Statement> stmt = conn->prepare(sql);
  // Unlike count, this reports no test failure itself; the error text comes back as the value and
  // shows up in the caller's comparison.
  if (!stmt.ok()) return "<error " + stmt.error().detail + ">";
  Result<bool> row = stmt->step();
  if (!row.ok() || !*row) return "<none>";
  return stmt->column_optional_text(0).value_or("<null>");
}

std::string event_notification(const EventFields& fields) {
  // The person and the event codes go into the inner object, the time and address into the
  // envelope. With default fields the codes are majorEventType 5 and subEventType 75. An unset
  // name is still sent, as an empty string.
  nlohmann::json event = {{"serialNo", fields.serial},       {"employeeNoString", fields.employee_no},
                          {"majorEventType", fields.major},  {"subEventType", fields.minor},
                          {"currentVerifyMode", fields.verify_mode}, {"name", fields.name}};
  nlohmann::json envelope = {{"ipAddress", "127.0.0.1"},
                             {"dateTime", fields.time},
                             {"eventType", "AccessControllerEvent"},
                             {"AccessControllerEvent", event}};
  // Keys come out in alphabetical order, not in the order written here, and dump throws if a field
  // holds invalid UTF-8.
  return envelope.dump();
}

}  // namespace palvex::testing
