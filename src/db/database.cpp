#include "db/database.h"

#include <string>

#include "db/schema.h"
#include "db/settings_migrations.h"
#include "db/terminal_migration.h"
#include "logging/logging.h"
#include "util/time.h"

namespace palvex::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kConnectionPragmas =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA busy_timeout = 5000;";

Status migrate_v1(Connection& conn) {
  PV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn));
  PV_RETURN_IF_ERROR(apply_schema(conn));
  PV_RETURN_IF_ERROR(
      conn.execute("INSERT INTO schema_migrations(version, applied_at) VALUES (1, ?1)", util::now_rfc3339()));
  PV_RETURN_IF_ERROR(tx.commit());
  logging::info(logging::kTargetDb, "initialized local SQLite database");
  return ok_status();
}

Status migrate_v3_columns(Connection& conn) {
  if (!column_exists(conn, "attendance_events", "session_duration_mins"))
    PV_RETURN_IF_ERROR(
        execute_plain_sql(conn, "ALTER TABLE attendance_events ADD COLUMN session_duration_mins INTEGER"));
  if (!column_exists(conn, "attendance_events", "session_ends_at"))
    PV_RETURN_IF_ERROR(execute_plain_sql(conn, "ALTER TABLE attendance_events ADD COLUMN session_ends_at TEXT"));
  return ok_status();
}

Status migrate_v5_columns(Connection& conn) {
  if (!column_exists(conn, "members", "cloud_sync_status"))
    PV_RETURN_IF_ERROR(execute_plain_sql(
        conn, "ALTER TABLE members ADD COLUMN cloud_sync_status TEXT NOT NULL DEFAULT 'pending'"));
  if (!column_exists(conn, "members", "cloud_synced_at"))
    PV_RETURN_IF_ERROR(execute_plain_sql(conn, "ALTER TABLE members ADD COLUMN cloud_synced_at TEXT"));
  PV_RETURN_IF_ERROR(
      execute_plain_sql(conn, "CREATE INDEX IF NOT EXISTS idx_members_cloud ON members(cloud_sync_status)"));
  return execute_plain_sql(
      conn, "UPDATE members SET cloud_sync_status = 'pending' WHERE cloud_sync_status IS NULL OR cloud_sync_status = ''");
}

// Every queue upsert looks up the open item of one entity; without the first
// index that lookup walks every open item, so a download that queues tens of
// thousands of pushes slows to minutes. The second lets the retention purge
// find old raw events by their time.
Status migrate_v8_lookup_indexes(Connection& conn) {
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_sync_queue_entity ON sync_queue(queue_type, entity_id, status)"));
  return execute_plain_sql(conn, "CREATE INDEX IF NOT EXISTS idx_device_events_time ON device_events(event_time)");
}

// Member pushes go out access changes first and each terminal's on its own:
// `priority` orders them (2 a withdrawn access, 1 another access change, 0 a
// routine re-push) and the first index finds one terminal's open pushes in
// that order without walking the finished ones; the terminal id is the part
// of entity_id before the ':'. The second lets the clean-up find finished
// items by age.
Status migrate_v9_queue_order(Connection& conn) {
  if (!column_exists(conn, "sync_queue", "priority"))
    PV_RETURN_IF_ERROR(
        execute_plain_sql(conn, "ALTER TABLE sync_queue ADD COLUMN priority INTEGER NOT NULL DEFAULT 0"));
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn,
      "CREATE INDEX IF NOT EXISTS idx_sync_queue_push_due ON sync_queue(substr(entity_id, 1, instr(entity_id, ':') "
      "- 1), priority DESC, id) WHERE queue_type = 'hikvision_member' AND status IN ('pending', 'error')"));
  return execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_sync_queue_done ON sync_queue(updated_at) WHERE status = 'done'");
}

// The visit lists, the dashboard and the occupancy report read visits by
// time. The first index lets the newest received visits be read without
// sorting the table; the second holds, in the order they are read (time,
// then id), every column that rebuilding visits and counting them by hour
// needs, so a range of days is read from the index alone. The member list
// and the dashboard's member counts read the third, and which members have
// a cached photo the fourth: a member row holds the photo itself, and a
// scan of the rows would read every photo's pages.
Status migrate_v10_visit_indexes(Connection& conn) {
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_attendance_received ON attendance_events(received_at)"));
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_attendance_visits ON attendance_events(device_event_time, id, "
            "access_result, event_type, palvex_user_id, session_ends_at)"));
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_members_listing ON members(name COLLATE NOCASE, palvex_user_id, "
            "profile_image, account_status, access_allowed, deleted, membership_status, plan_name, valid_until)"));
  return execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_members_photo ON members(id) WHERE profile_image_cached IS NOT NULL");
}

// A removed terminal's visits and raw events lose their link to it; those
// the cloud has not received yet keep its device_uuid here for the upload.
Status migrate_v11_removed_device_uuid(Connection& conn) {
  for (std::string_view table : {"attendance_events", "device_events"}) {
    if (!column_exists(conn, table, "removed_device_uuid"))
      PV_RETURN_IF_ERROR(
          execute_plain_sql(conn, "ALTER TABLE " + std::string(table) + " ADD COLUMN removed_device_uuid TEXT"));
  }
  return ok_status();
}

// The visit lists read visits newest received first (received_at, then
// id). A range of days read through the day index had to be sorted whole
// before the first row came out: an export of 100,000 visits out of a busy
// month sorted every visit of that month. This index is that order, and it
// holds the columns of the lists' plain filters, so the walk passes over
// visits outside the filters without reading their rows and stops at the
// page's end. It replaces the index on received_at alone, which led with
// the same column and served nothing else.
Status migrate_v13_visit_list_order(Connection& conn) {
  PV_RETURN_IF_ERROR(execute_plain_sql(
      conn, "CREATE INDEX IF NOT EXISTS idx_attendance_newest ON attendance_events(received_at, id, "
            "device_event_time, device_id, event_type, verification_type, access_result, palvex_user_id)"));
  return execute_plain_sql(conn, "DROP INDEX IF EXISTS idx_attendance_received");
}

struct Migration {
  int64_t version;
  std::string_view record_sql;  // the version is a literal of the statement
  std::string_view log_line;
  Status (*apply)(Connection&);
};

const Migration kLaterMigrations[] = {
    {2, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (2, ?1)",
     "applied database migration v2 (duplicate scan window)", migrate_duplicate_window},
    {3, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (3, ?1)",
     "applied database migration v3 (session duration)",
     [](Connection& conn) -> Status {
       PV_RETURN_IF_ERROR(migrate_v3_columns(conn));
       return migrate_session_duration(conn);
     }},
    {4, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (4, ?1)",
     "applied database migration v4 (attendance retention)", migrate_attendance_retention},
    {5, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (5, ?1)",
     "applied database migration v5 (member cloud snapshots)", migrate_v5_columns},
    {6, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (6, ?1)",
     "applied database migration v6 (production cloud URL)",
     [](Connection& conn) { return migrate_cloud_url(conn, CloudUrlRule::kWithoutSchemeCheck); }},
    {7, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (7, ?1)",
     "applied database migration v7 (system subdomain URL)",
     [](Connection& conn) { return migrate_cloud_url(conn, CloudUrlRule::kWithSchemeCheck); }},
    {8, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (8, ?1)",
     "applied database migration v8 (lookup indexes)", migrate_v8_lookup_indexes},
    {9, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (9, ?1)",
     "applied database migration v9 (work queue order)", migrate_v9_queue_order},
    {10, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (10, ?1)",
     "applied database migration v10 (visit indexes)", migrate_v10_visit_indexes},
    {11, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (11, ?1)",
     "applied database migration v11 (removed terminal identity)", migrate_v11_removed_device_uuid},
    {12, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (12, ?1)",
     "applied database migration v12 (pushed validity and keys of removed terminals)",
     [](Connection& conn) -> Status {
       PV_RETURN_IF_ERROR(migrate_pushed_validity(conn));
       return forget_keys_of_removed_terminals(conn);
     }},
    {13, "INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (13, ?1)",
     "applied database migration v13 (visit list order)", migrate_v13_visit_list_order},
};

}  // namespace

Result<Connection> open_database(const std::filesystem::path& db_path) {
  PV_ASSIGN_OR_RETURN(Connection conn,
                      Connection::open_with_flags(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                               SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  if (sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs) != SQLITE_OK) return db_error(conn.raw());
  PV_RETURN_IF_ERROR(conn.exec_script(kConnectionPragmas));
  return conn;
}

Status run_migrations(Connection& conn) {
  PV_RETURN_IF_ERROR(create_migrations_table(conn));
  PV_ASSIGN_OR_RETURN(int64_t version, current_schema_version(conn));
  if (version < 1) PV_RETURN_IF_ERROR(migrate_v1(conn));
  for (const Migration& migration : kLaterMigrations) {
    if (version >= migration.version) continue;
    PV_RETURN_IF_ERROR(migration.apply(conn));
    PV_RETURN_IF_ERROR(conn.execute(migration.record_sql, util::now_rfc3339()));
    logging::info(logging::kTargetDb, migration.log_line);
  }
  Result<int64_t> current = current_schema_version(conn);
  logging::info(logging::kTargetDb, "local database is current", {{"version", current.value_or(0)}});
  return ok_status();
}

bool column_exists(Connection& conn, std::string_view table, std::string_view column) {
  Result<Statement> stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt.ok()) return false;
  while (true) {
    Result<bool> has_row = stmt->step();
    if (!has_row.ok() || !*has_row) return false;
    Result<std::string> name = stmt->get_text(1);
    if (name.ok() && *name == column) return true;
  }
}

Status execute_plain_sql(Connection& conn, std::string_view sql) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  return stmt.run();
}

Result<int64_t> current_schema_version(Connection& conn) {
  return conn.query_int64("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
}

}  // namespace palvex::db
