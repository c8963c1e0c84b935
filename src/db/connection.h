// A thin layer over one SQLite connection: prepared statements with bound
// values, row stepping and transactions. Every statement binds its values;
// SQL text is never assembled from outside input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.h"

namespace palvex::db {

// Every database failure becomes this AppError: the fixed sentence with the
// library's own text as detail.
AppError db_error(std::string_view library_text);
AppError db_error(sqlite3* handle);

// The library's text for a query that returned no rows.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// SQL NULL as a bindable value.
struct Null {};
inline constexpr Null null{};

class StatementCache;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement taken from `cache`; it goes back there (reset, bindings
  // cleared) instead of being finalised, while the cache still exists.
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StatementCache> cache, std::string sql)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  Status bind(int index, Null);
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }
  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (void)(status = bind(++index, args)) : (void)0), ...);
    return status;
  }

  // true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  Status run();
  void reset();

  // Columns are 0-based, as in SQLite.
  bool is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // NULL reads as ""
  // The text without a copy, valid until the next step or reset; NULL
  // reads as "".
  std::string_view column_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  // column_view that tells NULL apart, in one call instead of two.
  std::optional<std::string_view> column_optional_view(int column) const;
  std::optional<int64_t> column_optional_int64(int column) const;
  int column_count() const;
  int parameter_count() const;

  // Strict readers: a NULL where a value is required, or a column of another
  // storage class (text vs integer), is a db_error.
  Result<std::string> get_text(int column) const;
  Result<std::optional<std::string>> get_optional_text(int column) const;
  Result<int64_t> get_int64(int column) const;
  Result<std::optional<int64_t>> get_optional_int64(int column) const;
  // An integer column read as a flag: true only when it holds exactly 1.
  Result<bool> get_flag(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StatementCache> cache_;
  std::string sql_;
};

class Connection {
 public:
  Connection() = default;
  // Opens (creating if missing) the database file; no pragmas are applied here.
  static Result<Connection> open(const std::filesystem::path& path);
  // Opens with the given sqlite3_open_v2 flags (extended result codes on).
  static Result<Connection> open_with_flags(const std::filesystem::path& path, int flags);
  static Result<Connection> open_in_memory();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Runs one or more statements that take no parameters (schema, pragmas).
  Status exec_script(std::string_view sql);
  // Prepares one statement through the connection's statement cache (16
  // statements, least recently used dropped first), so repeated queries are
  // not parsed again.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds ?1.. and runs `sql` to completion.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    PV_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    PV_RETURN_IF_ERROR(stmt.bind_all(args...));
    return stmt.run();
  }
  // Reads the first column of the first row as an integer; no row is the
  // db_error of kNoRowsText.
  template <class... Args>
  Result<int64_t> query_int64(std::string_view sql, const Args&... args) {
    PV_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    PV_RETURN_IF_ERROR(stmt.bind_all(args...));
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return db_error(kNoRowsText);
    return stmt.column_int64(0);
  }

  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// BEGIN on construction (IMMEDIATE, so writers queue at the start), ROLLBACK
// on destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace palvex::db
