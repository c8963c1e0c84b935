/*
 * Creates the first version of the database: its tables, its indexes and the default settings
 * rows. create_migrations_table() stands apart so that the version table can exist before any
 * migration runs; apply_schema() then runs the full script and fills the settings, taking the two
 * service addresses from default_settings. Each CREATE says IF NOT EXISTS and the seed says OR
 * IGNORE, so a repeated run keeps existing tables and values. Neither function inserts a row into
 * schema_migrations; recording the version is left to the caller.
 */
#include "db/schema.h"

#include "db/default_settings.h"

namespace palvex::db {

namespace {

// The same definition opens kSchemaScript, where it has no effect once this one has run. Keep the
// two alike, since the one that runs first decides the table's shape.
constexpr std::string_view kMigrationsTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
)sql";

// An edit here does not reach a database that already has the table; that takes a migration.
// Deleting a device removes its device_members rows but keeps its events with a NULL device_id,
// provided foreign keys are enabled on the connection. palvex_user_id references nothing, so
// events may name a user without a members row. UNIQUE admits many NULLs in SQLite, so
// raw_event_reference and source_reference reject duplicates only among events that have one.
// idx_attendance_user_time suits last_direction_today, which picks one user and sorts by time.
constexpr std::string_view kSchemaScript = R"sql(
-- Palvex System local database. Applied once on first launch.
-- Timestamps are ISO-8601 text. Booleans are 0/1 integers.

CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS app_users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'admin',
  status TEXT NOT NULL DEFAULT 'active',
  must_change_password INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Ciphertext only. Plaintext tokens and passwords never land here.
CREATE TABLE IF NOT EXISTS secrets (
  key TEXT PRIMARY KEY,
  ciphertext TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS members (
  id INTEGER PRIMARY KEY,
  palvex_user_id INTEGER NOT NULL UNIQUE,
  name TEXT,
  profile_image TEXT,
  profile_image_cached TEXT,
  account_status TEXT,
  membership_id INTEGER,
  membership_type TEXT,
  membership_status TEXT,
  plan_name TEXT,
  payment_type TEXT,
  payment_status TEXT,
  valid_from TEXT,
  valid_until TEXT,
  access_allowed INTEGER NOT NULL DEFAULT 0,
  palvex_updated_at TEXT,
  local_updated_at TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  cloud_sync_status TEXT NOT NULL DEFAULT 'pending',
  cloud_synced_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  device_uuid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  device_type TEXT NOT NULL DEFAULT 'face_terminal',
  manufacturer TEXT NOT NULL DEFAULT 'Hikvision',
  model TEXT,
  serial_number TEXT,
  mac_address TEXT,
  firmware TEXT,
  ip_address TEXT NOT NULL,
  http_port INTEGER NOT NULL DEFAULT 80,
  https_port INTEGER NOT NULL DEFAULT 443,
  protocol TEXT NOT NULL DEFAULT 'http',
  username TEXT NOT NULL,
  encrypted_password TEXT,
  location_name TEXT,
  direction TEXT NOT NULL DEFAULT 'both',
  is_active INTEGER NOT NULL DEFAULT 1,
  last_seen_at TEXT,
  connection_status TEXT NOT NULL DEFAULT 'unknown',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS device_members (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  palvex_user_id INTEGER NOT NULL,
  hikvision_employee_no TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'pending',
  face_enrolled INTEGER,
  fingerprint_enrolled INTEGER,
  access_enabled INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (device_id, palvex_user_id)
);

CREATE TABLE IF NOT EXISTS attendance_events (
  id INTEGER PRIMARY KEY,
  event_uuid TEXT NOT NULL UNIQUE,
  palvex_user_id INTEGER,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  hikvision_employee_no TEXT,
  event_type TEXT NOT NULL,
  verification_type TEXT NOT NULL DEFAULT 'unknown',
  access_result TEXT NOT NULL,
  denial_reason TEXT,
  session_duration_mins INTEGER,
  session_ends_at TEXT,
  device_event_time TEXT NOT NULL,
  received_at TEXT NOT NULL,
  cloud_synced_at TEXT,
  cloud_sync_status TEXT NOT NULL DEFAULT 'pending',
  raw_event_reference TEXT UNIQUE,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_queue (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  queue_type TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  payload_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  next_retry_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS device_events (
  id INTEGER PRIMARY KEY,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  event_uuid TEXT NOT NULL UNIQUE,
  source_reference TEXT UNIQUE,
  event_type TEXT NOT NULL,
  event_time TEXT NOT NULL,
  payload_json TEXT,
  processed INTEGER NOT NULL DEFAULT 0,
  cloud_sync_status TEXT NOT NULL DEFAULT 'pending',
  cloud_synced_at TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY,
  app_user_id INTEGER,
  action TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  metadata_json TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_members_name ON members(name);
CREATE INDEX IF NOT EXISTS idx_members_deleted ON members(deleted);
CREATE INDEX IF NOT EXISTS idx_members_access ON members(access_allowed);
CREATE INDEX IF NOT EXISTS idx_members_cloud ON members(cloud_sync_status);
CREATE INDEX IF NOT EXISTS idx_device_members_user ON device_members(palvex_user_id);
CREATE INDEX IF NOT EXISTS idx_device_members_device ON device_members(device_id);
CREATE INDEX IF NOT EXISTS idx_attendance_user_time ON attendance_events(palvex_user_id, device_event_time);
CREATE INDEX IF NOT EXISTS idx_attendance_day ON attendance_events(device_event_time);
CREATE INDEX IF NOT EXISTS idx_attendance_cloud ON attendance_events(cloud_sync_status);
CREATE INDEX IF NOT EXISTS idx_attendance_device ON attendance_events(device_id);
CREATE INDEX IF NOT EXISTS idx_sync_queue_due ON sync_queue(status, next_retry_at);
CREATE INDEX IF NOT EXISTS idx_device_events_device ON device_events(device_id, event_time);
CREATE INDEX IF NOT EXISTS idx_device_events_cloud ON device_events(cloud_sync_status);
CREATE INDEX IF NOT EXISTS idx_audit_created ON audit_logs(created_at);
CREATE INDEX IF NOT EXISTS idx_devices_serial ON devices(serial_number);
CREATE INDEX IF NOT EXISTS idx_devices_mac ON devices(mac_address);
)sql";

// The two service addresses are build settings, so they are bound.
constexpr std::string_view kSeedSettings =
    "INSERT OR IGNORE INTO settings(key, value, updated_at) VALUES "
    "('palvex_base_url', ?1, datetime('now')), "
    "('palvex_sync_interval_secs', '60', datetime('now')), "
    "('cloud_api_url', ?2, datetime('now')), "
    "('installation_uuid', '', datetime('now')), "
    "('installation_name', 'Reception', datetime('now')), "
    "('duplicate_window_secs', '2', datetime('now')), "
    "('attendance_mode', 'toggle', datetime('now')), "
    "('session_duration_mins', '90', datetime('now')), "
    "('attendance_retention_days', '0', datetime('now')), "
    "('auto_lock_minutes', '15', datetime('now')), "
    "('minimize_to_tray', '1', datetime('now')), "
    "('launch_at_startup', '1', datetime('now')), "
    "('setup_completed', '0', datetime('now')), "
    "('setup_skipped', '0', datetime('now'))";

}  // namespace

// Harmless to repeat, because an existing table and its rows stay as they are.
Status create_migrations_table(Connection& conn) { return conn.exec_script(kMigrationsTable); }

// Starts no transaction itself. The caller's transaction is what undoes the tables already created
// if a later statement or the seed fails.
Status apply_schema(Connection& conn) {
  // Must come before the seed, which inserts into the settings table created here.
  PV_RETURN_IF_ERROR(conn.exec_script(kSchemaScript));
  // The arguments bind to ?1 and ?2 in this order; both are strings, so swapping them would
  // compile and store each address under the other's key. The addresses are read now, so an
  // override set later does not change the stored rows. With 13 of the 14 keys present, OR IGNORE
  // adds just the missing one. Numbers and switches are seeded as text, like '60' or '1', because
  // the value column is TEXT. The seeds '2', '90' and '0' for duplicate window, session duration
  // and retention already satisfy the settings migrations, which leave them alone.
  return conn.execute(kSeedSettings, default_palvex_base_url(), default_cloud_api_url());
}

}  // namespace palvex::db
