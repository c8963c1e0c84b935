#include "db/terminal_migration.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/validity_sql.h"
#include "util/text.h"

namespace palvex::db {

namespace {

// The key families, as the terminal code writes them.
constexpr std::string_view kKeysByRowId[] = {"device_time_synced_", "device_listen_configured_",
                                             "device_events_since_", "device_last_serial_"};
constexpr std::string_view kPinPrefix = "device_tls_pin_";
constexpr std::string_view kRowLogPrefix = "event_log_row:";  // then the percent-encoded device_uuid

// The first column of every row, with `prefix` bound as ?1 where used.
Result<std::vector<std::string>> column_texts(Connection& conn, std::string_view sql, std::string_view prefix = {}) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  if (!prefix.empty()) PV_RETURN_IF_ERROR(stmt.bind_all(prefix));
  std::vector<std::string> texts;
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return texts;
    texts.push_back(stmt.column_text(0));
  }
}

}  // namespace

Status migrate_pushed_validity(Connection& conn) {
  if (!column_exists(conn, "device_members", "valid_end_time"))
    PV_RETURN_IF_ERROR(execute_plain_sql(conn, "ALTER TABLE device_members ADD COLUMN valid_end_time TEXT"));
  // A pair whose last push succeeded and that has no push waiting was given
  // the cache's validity as it is now: every change of a member queues a
  // push for each active terminal, and a push sends the cache of its time.
  return execute_plain_sql(
      conn, "UPDATE device_members SET valid_end_time = (SELECT " + validity_end_sql("m.valid_until") +
                " FROM members m WHERE m.palvex_user_id = device_members.palvex_user_id) "
                "WHERE valid_end_time IS NULL AND sync_status = 'synced' "
                "AND EXISTS (SELECT 1 FROM members m WHERE m.palvex_user_id = device_members.palvex_user_id) "
                "AND NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.queue_type = 'hikvision_member' "
                "AND q.entity_id = device_members.device_id || ':' || device_members.palvex_user_id "
                "AND q.status IN ('pending', 'error'))");
}

Status forget_keys_of_removed_terminals(Connection& conn) {
  for (std::string_view prefix : kKeysByRowId) {
    PV_RETURN_IF_ERROR(conn.execute(
        "DELETE FROM sync_state WHERE substr(key, 1, length(?1)) = ?1 "
        "AND substr(key, length(?1) + 1) NOT IN (SELECT CAST(id AS TEXT) FROM devices)",
        prefix));
  }
  PV_RETURN_IF_ERROR(conn.execute(
      "DELETE FROM sync_state WHERE substr(key, 1, length(?1)) = ?1 "
      "AND substr(key, length(?1) + 1) NOT IN (SELECT device_uuid FROM devices)",
      kPinPrefix));

  PV_ASSIGN_OR_RETURN(std::vector<std::string> uuids, column_texts(conn, "SELECT device_uuid FROM devices"));
  std::set<std::string> kept;
  for (const std::string& uuid : uuids) kept.insert(std::string(kRowLogPrefix) + util::percent_encode(uuid));
  PV_ASSIGN_OR_RETURN(
      std::vector<std::string> row_logs,
      column_texts(conn, "SELECT key FROM sync_state WHERE substr(key, 1, length(?1)) = ?1", kRowLogPrefix));
  for (const std::string& key : row_logs) {
    if (!kept.contains(key)) PV_RETURN_IF_ERROR(conn.execute("DELETE FROM sync_state WHERE key = ?1", key));
  }
  return ok_status();
}

}  // namespace palvex::db
