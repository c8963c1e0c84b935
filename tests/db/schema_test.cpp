#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/database.h"
#include "db/default_settings.h"
#include "db/store.h"
#include "db_fixture.h"

namespace palvex::db {
namespace {

using testing::MigratedDatabase;

// Collects the names of one sqlite_master type, "table" or "index". The NOT LIKE filter drops
// SQLite's internal entries, such as the sqlite_autoindex_ ones behind UNIQUE constraints, which
// would otherwise break the exact comparisons below. A failed step ends the loop just as the last
// row does, so it shows up as missing names.
std::set<std::string> names_of(Connection& conn, const std::string& type) {
  std::set<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_all(type).ok());
  while (stmt->step().value_or(false)) names.insert(stmt->column_text(0));
  return names;
}

using FreshSchema = MigratedDatabase;

TEST_F(FreshSchema, EndsAtTheCurrentVersionWithEveryTableAndIndex) {
  EXPECT_EQ(current_schema_version(conn_).value_or(-1), kCurrentSchemaVersion);
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), kCurrentSchemaVersion);

  const std::set<std::string> tables = {"schema_migrations", "app_users",  "settings",         "secrets",
                                        "members",           "devices",    "device_members",   "attendance_events",
                                        "sync_queue",        "sync_state", "device_events",    "audit_logs"};
  EXPECT_EQ(names_of(conn_, "table"), tables);

  const std::set<std::string> indexes = {
      "idx_members_name",         "idx_members_deleted",       "idx_members_access",    "idx_members_cloud",
      "idx_device_members_user",  "idx_device_members_device", "idx_attendance_user_time",
      "idx_attendance_day",       "idx_attendance_cloud",      "idx_attendance_device", "idx_sync_queue_due",
      "idx_device_events_device", "idx_device_events_cloud",   "idx_audit_created",     "idx_devices_serial",
      "idx_devices_mac",          "idx_sync_queue_entity",     "idx_device_events_time",
      "idx_sync_queue_push_due",  "idx_sync_queue_done",       "idx_attendance_newest",   "idx_attendance_visits",
      "idx_members_listing",      "idx_members_photo"};
  EXPECT_EQ(names_of(conn_, "index"), indexes);
}

TEST_F(FreshSchema, SeedsTheFourteenSettings) {
  const std::pair<std::string, std::string> seeded[] = {
      {"palvex_base_url", default_palvex_base_url()},
      {"palvex_sync_interval_secs", "60"},
      {"cloud_api_url", default_cloud_api_url()},
      {"installation_uuid", ""},
      {"installation_name", "Reception"},
      {"duplicate_window_secs", "2"},
      {"attendance_mode", "toggle"},
      {"session_duration_mins", "90"},
      {"attendance_retention_days", "0"},
      {"auto_lock_minutes", "15"},
      {"minimize_to_tray", "1"},
      {"launch_at_startup", "1"},
      {"setup_completed", "0"},
      {"setup_skipped", "0"},
  };
  // The count backs up the loop below. A missing row reads as "", which is also the expected
  // installation_uuid, so the loop alone would not notice if that row were absent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 14);
  for (const auto& [key, value] : seeded) EXPECT_EQ(read_setting(conn_, key).value_or("?"), value) << key;
  // Just the endings of the two defaults are pinned, so their hosts can change without touching
  // this test.
  EXPECT_TRUE(default_palvex_base_url().ends_with("/backend/api/v1/terminal"));
  EXPECT_FALSE(default_cloud_api_url().ends_with("/"));
  // Seeded rows carry the database's own UTC form until first written.
  auto stamp = query_text(conn_, "SELECT updated_at FROM settings WHERE key = ?1", "attendance_mode");
  ASSERT_TRUE(stamp.ok());
  // "YYYY-MM-DD HH:MM:SS" is 10 date characters, a space at index 10 and 8 time characters, 19 in
  // all.
  EXPECT_EQ(stamp->size(), 19u);
  EXPECT_EQ((*stamp)[10], ' ');
}

// foreign_keys and busy_timeout belong to the connection and not to the database file, so they
// must be set again on each open. The timeout is in milliseconds.
TEST_F(FreshSchema, ConnectionPragmasAreSet) {
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count("PRAGMA busy_timeout"), 5000);
  auto mode = query_scalar_integer(conn_, "SELECT journal_mode = 'wal' FROM pragma_journal_mode");
  EXPECT_EQ(mode.value_or(0), 1);
}

TEST_F(FreshSchema, ForeignKeysCascadeAndNull) {
  // The fixed id 1 lets the two child rows below point at this device.
  exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, created_at, updated_at) "
       "VALUES (1, 'd1', 'Door', '127.0.0.1', 'admin', 'x', 'x')");
  exec("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, created_at, updated_at) "
       "VALUES (1, 7, '7', 'x', 'x')");
  exec("INSERT INTO attendance_events(event_uuid, device_id, event_type, access_result, device_event_time, "
       "received_at, created_at) VALUES ('e1', 1, 'check_in', 'allowed', 'x', 'x', 'x')");
  // One delete exercises both foreign key actions: the device_members row goes with its device,
  // while the attendance event stays and loses just its device_id. With foreign_keys off neither
  // would happen.
  exec("DELETE FROM devices WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE device_id IS NULL"), 1);
}

TEST_F(FreshSchema, SecondRunAppliesNothingAndSaysCurrent) {
  // The fixture has already migrated conn_, so a capture started here sees the second run alone.
  palvex::testing::LogCapture capture;
  ASSERT_TRUE(run_migrations(conn_).ok());
  EXPECT_FALSE(capture.contains("applied database migration"));
  EXPECT_FALSE(capture.contains("initialized local SQLite database"));
  EXPECT_TRUE(capture.contains("local database is current"));
  EXPECT_TRUE(capture.contains("version=" + std::to_string(kCurrentSchemaVersion)));
}

TEST(FreshDatabase, LogsEachMigrationInOrder) {
  palvex::testing::TempDir dir;
  auto conn = open_database(dir.path() / "palvex-system.db");
  ASSERT_TRUE(conn.ok());
  palvex::testing::LogCapture capture;
  ASSERT_TRUE(run_migrations(*conn).ok());
  const std::string expected[] = {
      "initialized local SQLite database",
      "applied database migration v2 (duplicate scan window)",
      "applied database migration v3 (session duration)",
      "applied database migration v4 (attendance retention)",
      "applied database migration v5 (member cloud snapshots)",
      "applied database migration v6 (production cloud URL)",
      "applied database migration v7 (system subdomain URL)",
      "applied database migration v8 (lookup indexes)",
      "applied database migration v9 (work queue order)",
      "applied database migration v10 (visit indexes)",
      "applied database migration v11 (removed terminal identity)",
      "applied database migration v12 (pushed validity and keys of removed terminals)",
      "applied database migration v13 (visit list order)",
      "local database is current",
  };
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  EXPECT_NE(lines.back().find("version=" + std::to_string(kCurrentSchemaVersion)), std::string::npos);
}

TEST(OpenDatabase, FolderInPlaceOfTheFileFails) {
  palvex::testing::TempDir dir;
  // A directory takes the exact path of the database file, so SQLite has nothing it can open
  // there.
  std::filesystem::create_directory(dir.path() / "palvex-system.db");
  auto conn = open_database(dir.path() / "palvex-system.db");
  ASSERT_FALSE(conn.ok());
  EXPECT_FALSE(conn.error().detail.empty());
}

TEST(ColumnExists, ComparesNamesExactly) {
  palvex::testing::TempDir dir;
  auto conn = open_database(dir.path() / "palvex-system.db");
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(run_migrations(*conn).ok());
  EXPECT_TRUE(column_exists(*conn, "members", "cloud_sync_status"));
  // SQLite matches column names without regard to case, so a query would accept this spelling;
  // column_exists must not.
  EXPECT_FALSE(column_exists(*conn, "members", "Cloud_Sync_Status"));
  // A mere prefix of a real column name does not count either.
  EXPECT_FALSE(column_exists(*conn, "members", "cloud_sync"));
  EXPECT_FALSE(column_exists(*conn, "no_such_table", "id"));
}

}  // namespace
}  // namespace palvex::db
