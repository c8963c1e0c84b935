#include "db/connection.h"

#include <list>
#include <mutex>
#include <utility>

namespace palvex::db {

namespace {
constexpr std::string_view kDbMessage = "The local database could not complete that request.";
// Counts idle statements only; those in use are outside the cache and not limited.
constexpr std::size_t kStatementCacheCapacity = 16;
}  // namespace

// Idle prepared statements by SQL text, most recently used first. A
// statement in use is out of the cache; a second user of the same SQL while
// it is out prepares its own.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& entry : entries_) sqlite3_finalize(entry.second);
  }

  // The text must match byte for byte, so a different space is a miss. Ownership passes to the
  // caller, who must give the statement back or finalise it.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        entries_.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    // A statement left mid-way through its rows would keep its read transaction open while idle,
    // and old bindings would reach the next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_stmt* dropped = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.emplace_front(std::move(sql), stmt);
      // One entry is added per call, so dropping one is enough: with 16 idle, the new one makes 17
      // and the one at the back goes.
      if (entries_.size() > kStatementCacheCapacity) {
        dropped = entries_.back().second;
        entries_.pop_back();
      }
    }
    if (dropped) sqlite3_finalize(dropped);
  }

 private:
  // Guards the list alone; resetting and finalising happen outside the lock.
  std::mutex mutex_;
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
};

AppError db_error(std::string_view library_text) { return new_app_error(kDbMessage, library_text); }

AppError db_error(sqlite3* handle) {
  // SQLite leaves the handle null when it cannot allocate one, so there is no handle to ask for a
  // message.
  return db_error(handle ? std::string_view(sqlite3_errmsg(handle)) : std::string_view("out of memory"));
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back first, or overwriting the pointer would leak it.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  // The lock fails once the Connection has dropped its cache, or when the statement never had one.
  // Finalising is still valid after the Connection closed, because sqlite3_close_v2 keeps the
  // handle alive until its last statement is gone.
  if (auto cache = cache_.lock()) {
    cache->give_back(std::move(sql_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
}

static Status check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return ok_status();
  // The index lies outside 1 to the statement's parameter count.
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
  // SQLite binds NULL for a null pointer, and an empty view may have one.
  const char* text = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // the statement runs.
  return check_bind(db_, sqlite3_bind_text64(stmt_, index, text, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A busy database ends up here too; nothing is retried at this level.
  return db_error(db_);
}

Status Statement::run() {
  while (true) {
    PV_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) return ok_status();
  }
}

// Parameters not bound again after this are NULL, since the bindings go as well as the position.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string_view Statement::column_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}
std::optional<std::string_view> Statement::column_optional_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

namespace {
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

AppError column_type_error(sqlite3_stmt* stmt, int column, int type) {
  const char* name = sqlite3_column_name(stmt, column);
  return db_error("Invalid column type " + std::string(storage_class_name(type)) + " at index: " +
                  std::to_string(column) + ", name: " + (name ? name : ""));
}
}  // namespace

Result<std::string> Statement::get_text(int column) const {
  // The type is read before the value: reading a number as text converts it, after which the
  // reported type is no longer reliable.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return column_type_error(stmt_, column, type);
  return column_text(column);
}

Result<std::optional<std::string>> Statement::get_optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  PV_ASSIGN_OR_RETURN(std::string text, get_text(column));
  return std::optional<std::string>(std::move(text));
}

Result<int64_t> Statement::get_int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // A stored 1.0 is refused as Real, where column_int64 would convert it to 1.
  if (type != SQLITE_INTEGER) return column_type_error(stmt_, column, type);
  return column_int64(column);
}

Result<std::optional<int64_t>> Statement::get_optional_int64(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  PV_ASSIGN_OR_RETURN(int64_t value, get_int64(column));
  return std::optional<int64_t>(value);
}

Result<bool> Statement::get_flag(int column) const {
  // NULL is an error here rather than false, while a stored 2 reads as false.
  PV_ASSIGN_OR_RETURN(int64_t value, get_int64(column));
  return value == 1;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
}

Result<Connection> Connection::open_with_flags(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A failed open usually
    // still yields a handle that must be closed.
    AppError error = db_error(db);
    sqlite3_close_v2(db);
    return error;
  }
  // Failures then carry the specific code, such as 2067 for a unique constraint instead of the
  // general 19.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_in_memory() { return open(":memory:"); }

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Idle statements belong to the old handle and are finalised before it closes.
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// The cache's statements are finalised before the handle closes.
Connection::~Connection() {
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::exec_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise. If a later statement of
  // the script fails, earlier ones stay in effect unless a transaction is open.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return ok_status();
  std::string detail = error ? error : sqlite3_errmsg(db_);
  // SQLite allocated this message, so it is freed here, after the copy into detail.
  sqlite3_free(error);
  return db_error(detail);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A default-constructed or moved-from Connection has no cache either, so this test must come
  // before the cache is used.
  if (!db_) return db_error("database connection is not open");
  if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(db_, cached, cache_, std::string(sql));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return db_error(db_);
  // Empty or comment-only text prepares to no statement.
  if (!stmt) return db_error("statement text holds no statement");
  return Statement(db_, stmt, cache_, std::string(sql));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest finished INSERT, UPDATE or DELETE, so read it before running
// another.
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<Transaction> Transaction::begin(Connection& conn) {
  // SQLite does not nest BEGIN, so this fails while a transaction is already open on the
  // connection.
  PV_RETURN_IF_ERROR(conn.exec_script("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor cannot report failure, and SQLite may already have rolled back by itself after
  // some errors.
  if (conn_) (void)conn_->exec_script("ROLLBACK");
}

Status Transaction::commit() {
  if (!conn_) return db_error("transaction already finished");
  Status status = conn_->exec_script("COMMIT");
  // After a failed COMMIT the pointer stays, so the caller can try again or let the destructor
  // roll back.
  if (status.ok()) conn_ = nullptr;
  return status;
}

}  // namespace palvex::db
