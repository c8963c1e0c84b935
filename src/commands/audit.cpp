/*
 * Inserts audit rows and reads the newest ones back for display. write_audit works on a connection
 * its caller already holds, whereas list_audit checks the session and then locks the shared
 * connection itself. audit_rows_json turns the rows into the reply's data without touching the
 * database.
 */
#include "commands/audit.h"

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "util/time.h"

namespace palvex::commands {

// Starts no transaction of its own, so a row written inside the caller's transaction is kept or
// rolled back with it. A failed insert is returned, and the caller decides what it means for the
// action.
Status write_audit(db::Connection& conn, std::optional<int64_t> app_user_id, std::string_view action,
                   std::string_view entity_type, const std::optional<std::string>& entity_id,
                   const std::optional<std::string>& metadata_json) {
  const std::string now = util::now_rfc3339();
  return conn.execute(
      "INSERT INTO audit_logs(app_user_id, action, entity_type, entity_id, metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      app_user_id, action, entity_type, entity_id, metadata_json, now);
}

Result<std::vector<AuditRow>> list_audit(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  auto conn = state.db_conn.lock();
  // The left join keeps rows without a matching account and gives them a null username. Sorting by
  // id keeps the order independent of the clock behind created_at.
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn->prepare("SELECT a.id, u.username, a.action, a.entity_type, a.entity_id, "
                                    "a.metadata_json, a.created_at "
                                    "FROM audit_logs a LEFT JOIN app_users u ON u.id = a.app_user_id "
                                    "ORDER BY a.id DESC LIMIT ?1"));
  PV_RETURN_IF_ERROR(stmt.bind(1, kAuditListLimit));
  std::vector<AuditRow> rows;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    AuditRow row;
    // Columns are read by position, so these indexes and the select list must change together.
    row.id = stmt.column_int64(0);
    row.username = stmt.column_optional_text(1);
    row.action = stmt.column_text(2);
    row.entity_type = stmt.column_optional_text(3);
    row.entity_id = stmt.column_optional_text(4);
    row.metadata_json = stmt.column_optional_text(5);
    row.created_at = stmt.column_text(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json audit_rows_json(const std::vector<AuditRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AuditRow& row : rows) {
    nlohmann::ordered_json item;
    item["id"] = row.id;
    item["username"] = nullable_text(row.username);
    item["action"] = row.action;
    item["entity_type"] = nullable_text(row.entity_type);
    item["entity_id"] = nullable_text(row.entity_id);
    item["metadata_json"] = nullable_text(row.metadata_json);
    item["created_at"] = row.created_at;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace palvex::commands
