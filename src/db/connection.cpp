#include "db/connection.h"

#include <utility>

namespace palvex::db {

namespace {
constexpr std::string_view kDbMessage = "The local database could not complete that request.";
}

AppError db_error(std::string_view library_text) { return new_app_error(kDbMessage, library_text); }

AppError db_error(sqlite3* handle) {
  return db_error(handle ? std::string_view(sqlite3_errmsg(handle)) : std::string_view("out of memory"));
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

static Status check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return ok_status();
  if (rc == SQLITE_RANGE) return db_error("Wrong number of parameters passed to query.");
  return db_error(db);
}

Status Statement::bind(int index, Null) { return check_bind(db_, sqlite3_bind_null(stmt_, index)); }
Status Statement::bind(int index, int64_t value) {
  return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}
Status Statement::bind(int index, double value) {
  return check_bind(db_, sqlite3_bind_double(stmt_, index, value));
}
Status Statement::bind(int index, std::string_view value) {
  return check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_);
}

Status Statement::run() {
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) return ok_status();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}
std::optional<int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    AppError error = db_error(db);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_in_memory() { return open(":memory:"); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::exec_script(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return ok_status();
  std::string detail = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  return db_error(detail);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return db_error(db_);
  return Statement(db_, stmt);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<Transaction> Transaction::begin(Connection& conn) {
  PV_RETURN_IF_ERROR(conn.exec_script("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec_script("ROLLBACK");
}

Status Transaction::commit() {
  if (!conn_) return db_error("transaction already finished");
  Status status = conn_->exec_script("COMMIT");
  if (status.ok()) conn_ = nullptr;
  return status;
}

}  // namespace palvex::db
