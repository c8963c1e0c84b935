// Bodies of the store's templates; included at the end of db/store.h only.
#pragma once

namespace palvex::db {

namespace store_detail {
// Prepares `sql`, binds `args` and steps to the first row; no row is the
// no-rows error.
template <class... Args>
Result<Statement> first_row(Connection& conn, std::string_view sql, const Args&... args) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  PV_RETURN_IF_ERROR(stmt.bind_all(args...));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  // Turning "no row" into an error here lets the callers read column values without a check of
  // their own.
  if (!has_row) return db_error(kNoRowsText);
  // The statement goes back still standing on its first row; further rows are not stepped to.
  return stmt;
}
Result<AppUserRow> app_user_from_row(const Statement& row);
AppError wrong_parameter_count();
AppError statement_returned_rows();
}  // namespace store_detail

template <class... Args>
Result<int64_t> execute_sql(Connection& conn, std::string_view sql, const Args&... args) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  // Checked before binding, because SQLite reads an unbound parameter as NULL. A statement with ?1
  // and ?2 given one argument stops here (2 against 1) before it has run.
  if (stmt.parameter_count() != static_cast<int>(sizeof...(Args))) return store_detail::wrong_parameter_count();
  PV_RETURN_IF_ERROR(stmt.bind_all(args...));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (has_row) return store_detail::statement_returned_rows();
  // Read directly after the step, before another statement on this connection can replace the
  // count.
  return conn.changes();
}

template <class P>
Result<AppUserRow> query_app_user(Connection& conn, std::string_view sql, const P& param) {
  PV_ASSIGN_OR_RETURN(Statement row, store_detail::first_row(conn, sql, param));
  return store_detail::app_user_from_row(row);
}

template <class P>
Result<std::optional<std::string>> query_optional_text(Connection& conn, std::string_view sql, const P& param) {
  // Two kinds of absence stay apart: no row is an error, while a row holding NULL is a success
  // without a value. SELECT MAX(x) over no rows yields one NULL row, so it gives none and not the
  // error.
  PV_ASSIGN_OR_RETURN(Statement row, store_detail::first_row(conn, sql, param));
  return row.get_optional_text(0);
}

template <class P>
Result<std::string> query_text(Connection& conn, std::string_view sql, const P& param) {
  PV_ASSIGN_OR_RETURN(Statement row, store_detail::first_row(conn, sql, param));
  return row.get_text(0);
}

template <class P>
Result<int64_t> query_integer(Connection& conn, std::string_view sql, const P& param) {
  PV_ASSIGN_OR_RETURN(Statement row, store_detail::first_row(conn, sql, param));
  return row.get_int64(0);
}

}  // namespace palvex::db
