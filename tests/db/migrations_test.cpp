#include <gtest/gtest.h>

#include <string>

#include "db/database.h"
#include "db/default_settings.h"
#include "db/store.h"
#include "db_fixture.h"

namespace palvex::db {
namespace {

// Turns a fresh database back into one created at `version`: the later
// migration records go, and the columns and index added after it are
// dropped. A member and an attendance row stand for the data to keep.
class OlderDatabase : public testing::MigratedDatabase {
 protected:
  void rewind_to(int64_t version) {
    exec("INSERT INTO members(palvex_user_id, name, created_at, updated_at) VALUES (42, 'Ada', 'x', 'x')");
    exec("INSERT INTO attendance_events(event_uuid, palvex_user_id, event_type, access_result, "
         "device_event_time, received_at, created_at) VALUES ('e1', 42, 'check_in', 'allowed', 't', 't', 't')");
    exec("DELETE FROM schema_migrations WHERE version > " + std::to_string(version));
    if (version < 13) {
      exec("DROP INDEX idx_attendance_newest");
      exec("CREATE INDEX idx_attendance_received ON attendance_events(received_at)");
    }
    if (version < 10) {
      for (const char* index : {"idx_attendance_received", "idx_attendance_visits", "idx_members_listing",
                                "idx_members_photo"})
        exec(std::string("DROP INDEX ") + index);
    }
    if (version < 3) {
      exec("ALTER TABLE attendance_events DROP COLUMN session_duration_mins");
      exec("ALTER TABLE attendance_events DROP COLUMN session_ends_at");
    }
    if (version < 12) exec("ALTER TABLE device_members DROP COLUMN valid_end_time");
    if (version < 11) {
      exec("ALTER TABLE attendance_events DROP COLUMN removed_device_uuid");
      exec("ALTER TABLE device_events DROP COLUMN removed_device_uuid");
    }
    if (version < 9) {
      exec("DROP INDEX idx_sync_queue_push_due");
      exec("DROP INDEX idx_sync_queue_done");
      exec("ALTER TABLE sync_queue DROP COLUMN priority");
    }
    if (version < 8) {
      exec("DROP INDEX idx_sync_queue_entity");
      exec("DROP INDEX idx_device_events_time");
    }
    if (version < 5) {
      exec("DROP INDEX idx_members_cloud");
      exec("ALTER TABLE members DROP COLUMN cloud_sync_status");
      exec("ALTER TABLE members DROP COLUMN cloud_synced_at");
    }
  }

  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(write_setting(conn_, key, value).ok()); }
  // "?" stands for a setting that could not be read; no test expects it, so a failed read shows up
  // as a mismatch.
  std::string get(const std::string& key) { return read_setting(conn_, key).value_or("?"); }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  void migrate() {
    auto status = run_migrations(conn_);
    ASSERT_TRUE(status.ok()) << status.error().detail;
  }
};

// Only the parameter interface is added, because TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class EachOlderVersion : public OlderDatabase, public ::testing::WithParamInterface<int64_t> {};

TEST_P(EachOlderVersion, IsBroughtToTheCurrentVersionKeepingItsData) {
  rewind_to(GetParam());
  ASSERT_EQ(current_schema_version(conn_).value_or(-1), GetParam());
  palvex::testing::LogCapture capture;
  migrate();

  EXPECT_EQ(current_schema_version(conn_).value_or(-1), kCurrentSchemaVersion);
  EXPECT_TRUE(column_exists(conn_, "attendance_events", "session_duration_mins"));
  EXPECT_TRUE(column_exists(conn_, "attendance_events", "session_ends_at"));
  EXPECT_TRUE(column_exists(conn_, "members", "cloud_sync_status"));
  EXPECT_TRUE(column_exists(conn_, "members", "cloud_synced_at"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_members_cloud'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('idx_sync_queue_entity', 'idx_device_events_time')"),
            2);
  EXPECT_TRUE(column_exists(conn_, "attendance_events", "removed_device_uuid"));
  EXPECT_TRUE(column_exists(conn_, "device_events", "removed_device_uuid"));
  EXPECT_TRUE(column_exists(conn_, "device_members", "valid_end_time"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_attendance_newest'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_attendance_received'"), 0);
  EXPECT_EQ(query_text(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 42).value_or("?"), "Ada");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE event_uuid = 'e1'"), 1);

  // Exactly the migrations above the old version ran, in order.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCurrentSchemaVersion - GetParam() + 1));
  for (int64_t k = GetParam() + 1; k <= kCurrentSchemaVersion; ++k)
    EXPECT_NE(lines[k - GetParam() - 1].find("applied database migration v" + std::to_string(k)), std::string::npos);
  EXPECT_NE(lines.back().find("local database is current"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Versions, EachOlderVersion, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));

// The queue upsert's lookup of an entity's open item is answered from the
// index instead of a walk over every open item.
TEST_F(OlderDatabase, QueueEntityLookupUsesItsIndex) {
  // The parameters can stay unbound, as EXPLAIN QUERY PLAN describes the search without running
  // it.
  auto stmt = conn_.prepare(
      "EXPLAIN QUERY PLAN SELECT id FROM sync_queue WHERE queue_type = ?1 AND entity_id = ?2 "
      "AND status IN ('pending', 'error') LIMIT 1");
  ASSERT_TRUE(stmt.ok());
  std::string plan;
  while (stmt->step().value_or(false)) plan += stmt->column_text(3) + "\n";
  EXPECT_NE(plan.find("idx_sync_queue_entity"), std::string::npos) << plan;
}

TEST_F(OlderDatabase, DuplicateWindowOfTenBecomesTwoOthersStay) {
  // Only the exact text "10" and the empty text turn into "2". "10 " with its trailing blank is a
  // different text and stays as it is.
  const std::pair<std::string, std::string> cases[] = {{"10", "2"}, {"5", "5"}, {"", "2"}, {"2", "2"}, {"10 ", "10 "}};
  for (const auto& [stored, expected] : cases) {
    // Only the records go, not the schema, so every round also shows that the later migrations can
    // run over columns and indexes that already exist.
    exec("DELETE FROM schema_migrations WHERE version > 1");
    set("duplicate_window_secs", stored);
    migrate();
    EXPECT_EQ(get("duplicate_window_secs"), expected) << "stored '" << stored << "'";
  }
}

TEST_F(OlderDatabase, MissingDurationAndRetentionSettingsGetTheirDefaults) {
  rewind_to(2);
  // Rows left from SetUp's run could satisfy the checks below without the migrations writing
  // anything, so they are removed first.
  exec("DELETE FROM settings WHERE key IN ('session_duration_mins', 'attendance_retention_days')");
  migrate();
  EXPECT_EQ(get("session_duration_mins"), "90");
  EXPECT_EQ(get("attendance_retention_days"), "0");
}

// 45 and 30 differ from the defaults 90 and 0, so an overwritten value would be noticed.
TEST_F(OlderDatabase, StoredDurationAndRetentionAreKept) {
  rewind_to(2);
  set("session_duration_mins", "45");
  set("attendance_retention_days", "30");
  migrate();
  EXPECT_EQ(get("session_duration_mins"), "45");
  EXPECT_EQ(get("attendance_retention_days"), "30");
}

TEST_F(OlderDatabase, VersionFourMembersGetPendingCloudStatus) {
  // This drops cloud_sync_status, so the value read below is the one the migrations give to a row
  // older than the column.
  rewind_to(4);
  migrate();
  EXPECT_EQ(query_text(conn_, "SELECT cloud_sync_status FROM members WHERE palvex_user_id = ?1", 42).value_or("?"),
            "pending");
}

TEST_F(OlderDatabase, EmptyCloudStatusBecomesPending) {
  exec("INSERT INTO members(palvex_user_id, cloud_sync_status, created_at, updated_at) VALUES (7, '', 'x', 'x')");
  exec("INSERT INTO members(palvex_user_id, cloud_sync_status, created_at, updated_at) VALUES (8, 'synced', 'x', 'x')");
  // The column stays in place, so the migrations meet an empty status in an existing row. Member 8
  // shows that a status already set is not reset along with it.
  exec("DELETE FROM schema_migrations WHERE version > 4");
  migrate();
  EXPECT_EQ(query_text(conn_, "SELECT cloud_sync_status FROM members WHERE palvex_user_id = ?1", 7).value_or("?"),
            "pending");
  EXPECT_EQ(query_text(conn_, "SELECT cloud_sync_status FROM members WHERE palvex_user_id = ?1", 8).value_or("?"),
            "synced");
}

TEST_F(OlderDatabase, CloudUrlRules) {
  // from_version decides which migrations see the stored address: from 5, version 6 and the later
  // ones run; from 6, only version 7 and later.
  struct Case {
    int64_t from_version;
    std::string stored;
    bool replaced;
  };
  // Local addresses are replaced with port 8080 or no port, also in capitals, with blanks around
  // them or with a health path at the end; port 9090 is kept. The placeholder cloud host is
  // replaced from either version, another host from neither.
  const Case cases[] = {
      {5, "  HTTP://LOCALHOST/palvex-system/cloud-api/api/v1/health/ ", true},
      {5, "http://127.0.0.1/palvex-system/cloud-api", true},
      {5, "http://127.0.0.1:8080/palvex-system/cloud-api/health", true},
      {5, "http://192.168.1.10/palvex-system/cloud-api", true},
      {5, "", true},
      {5, "https://cloud.EXAMPLE.com/api", true},
      {6, "https://cloud.example.com", true},
      {5, "https://cloud.gym.test", false},
      {6, "https://cloud.gym.test", false},
      {5, "http://127.0.0.1:9090/palvex-system/cloud-api", false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM schema_migrations WHERE version > " + std::to_string(c.from_version));
    set("cloud_api_url", c.stored);
    migrate();
    // A kept address is compared with the text as stored, so it must not come back trimmed,
    // lower-cased or otherwise tidied.
    EXPECT_EQ(get("cloud_api_url"), c.replaced ? default_cloud_api_url() : c.stored)
        << "'" << c.stored << "' from v" << c.from_version;
  }
}

// The validity a terminal holds is filled in only where it is known: the
// last push succeeded and no push of the pair waits (a waiting one may
// carry a change the terminal has not got).
TEST_F(OlderDatabase, PushedValidityIsFilledInWhereTheTerminalHoldsTheCache) {
  rewind_to(11);
  exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, created_at, updated_at) "
       "VALUES (1, 'uuid-1', 'T', '10.0.0.1', 'admin', 'x', 'x')");
  exec("INSERT INTO members(palvex_user_id, name, valid_until, created_at, updated_at) VALUES "
       "(1, 'A', '2026-05-31', 'x', 'x'), (2, 'B', '2026-05-31', 'x', 'x'), (3, 'C', '2026-05-31', 'x', 'x'), "
       "(4, 'D', NULL, 'x', 'x')");
  // Each pair stands for one case: 1 is synced with its push done, 2 is synced but has a push
  // waiting, 3 failed its last push, 4 has a member without an end date, and 5 has no members row
  // at all.
  exec("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, access_enabled, "
       "created_at, updated_at) VALUES (1, 1, '1', 'synced', 1, 'x', 'x'), (1, 2, '2', 'synced', 1, 'x', 'x'), "
       "(1, 3, '3', 'error', 1, 'x', 'x'), (1, 4, '4', 'synced', 1, 'x', 'x'), (1, 5, '5', 'synced', 1, 'x', 'x')");
  // entity_id joins device and member, so '1:2' is the push of member 2 to device 1. A status of
  // 'error' still counts as waiting; 'done' does not.
  exec("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, status, created_at, updated_at) VALUES "
       "('q1', 'hikvision_member', 'member', '1:1', 'done', 'x', 'x'), "
       "('q2', 'hikvision_member', 'member', '1:2', 'error', 'x', 'x')");
  migrate();
  // An end date becomes the last second of that day, and a member without one gets the fixed end
  // in 2037. The unknown cases stay NULL, which COALESCE turns into '' in the query below.
  const std::pair<int64_t, const char*> expected[] = {
      {1, "2026-05-31T23:59:59"}, {2, ""}, {3, ""}, {4, "2037-12-31T23:59:59"}, {5, ""}};
  for (const auto& [member, end] : expected) {
    EXPECT_EQ(query_text(conn_, "SELECT COALESCE(valid_end_time, '') FROM device_members WHERE palvex_user_id = ?1",
                         member)
                  .value_or("?"),
              end)
        << "member " << member;
  }
}

// Keys of terminal rows removed earlier go; those of rows that exist, of the
// units themselves and of the desk stay.
TEST_F(OlderDatabase, KeysOfRemovedTerminalsAreForgotten) {
  rewind_to(11);
  exec("INSERT INTO devices(id, device_uuid, name, ip_address, username, created_at, updated_at) "
       "VALUES (1, 'uuid-1', 'T', '10.0.0.1', 'admin', 'x', 'x')");
  // Device 1 with uuid-1 is the only row that exists. Number 17 checks that the whole id is
  // compared: its key begins with the text of the kept key for device 1, yet it must go. The
  // event_log_terminal key stays because it belongs to a unit and not to a row.
  const std::pair<const char*, bool> keys[] = {
      {"device_time_synced_1", true},        {"device_time_synced_7", false},
      {"device_time_synced_17", false},      {"device_listen_configured_1", true},
      {"device_listen_configured_7", false}, {"device_events_since_1", true},
      {"device_events_since_7", false},      {"device_last_serial_1", true},
      {"device_last_serial_7", false},       {"device_tls_pin_uuid-1", true},
      {"device_tls_pin_uuid-7", false},      {"event_log_row:uuid-1", true},
      {"event_log_row:uuid-7", false},       {"event_log_terminal:SN-7", true},
      {"last_sync_error", true},             {"last_hikvision_sync_at", true},
  };
  for (const auto& [key, kept] : keys)
    ASSERT_TRUE(conn_.execute("INSERT INTO sync_state(key, value, updated_at) VALUES (?1, '1', 'x')", key).ok());
  migrate();
  for (const auto& [key, kept] : keys)
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state WHERE key = '" + std::string(key) + "'"), kept ? 1 : 0) << key;
}

TEST_F(OlderDatabase, FailedSettingWriteStopsTheRun) {
  exec("DELETE FROM schema_migrations WHERE version > 1");
  set("duplicate_window_secs", "10");
  // The stored "10" has to be changed by a migration, and this trigger refuses the update.
  // RAISE(FAIL) ends the statement but does not roll back the transaction, so undoing the work is
  // left to the migration run.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  auto status = run_migrations(conn_);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().detail.find("disk is full"), std::string::npos);
  // Version 1 means that neither the failed migration nor a later one left a record.
  EXPECT_EQ(current_schema_version(conn_).value_or(-1), 1);
}

TEST(VersionOne, InterruptedHalfWayIsRolledBackAndRunsAgain) {
  palvex::testing::TempDir dir;
  auto conn = open_database(dir.path() / "palvex-system.db");
  ASSERT_TRUE(conn.ok());
  // A view where a table belongs lets the script create the first tables and
  // then fail on the view's index.
  ASSERT_TRUE(conn->exec_script("CREATE VIEW sync_queue AS SELECT 1 AS status, 2 AS next_retry_at").ok());
  auto failed = run_migrations(*conn);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(current_schema_version(*conn).value_or(-1), 0);
  // Tables created before the failure would be counted here, so 0 shows that they were rolled back
  // together with the version record.
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('app_users', 'settings')").value_or(-1),
            0);

  // Frees the name sync_queue for the table, so the second run can get past the point where the
  // first one stopped.
  ASSERT_TRUE(conn->exec_script("DROP VIEW sync_queue").ok());
  auto again = run_migrations(*conn);
  ASSERT_TRUE(again.ok()) << again.error().detail;
  EXPECT_EQ(current_schema_version(*conn).value_or(-1), kCurrentSchemaVersion);
  // A full set of settings shows that the failed run left nothing behind that could block or
  // double the rows of the second.
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM settings").value_or(-1), 14);
}

}  // namespace
}  // namespace palvex::db
