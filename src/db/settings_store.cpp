// Settings and sync-state key-value stores.
#include <limits>

#include "db/store.h"
#include "util/time.h"

namespace palvex::db {

namespace {

// Optional sign, then one or more ASCII digits, nothing else, in range.
std::optional<int64_t> parse_setting_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits too.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, int64_t{10}, &value) || __builtin_sub_overflow(value, int64_t{c - '0'}, &value))
      return std::nullopt;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

Result<std::string> read_setting(Connection& conn, std::string_view key) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT value FROM settings WHERE key = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(key));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::string();
  PV_ASSIGN_OR_RETURN(std::optional<std::string> value, stmt.get_optional_text(0));
  return value.value_or(std::string());
}

int64_t read_int_setting(Connection& conn, std::string_view key, int64_t fallback) {
  Result<std::string> text = read_setting(conn, key);
  if (!text.ok()) return fallback;
  return parse_setting_integer(*text).value_or(fallback);
}

bool read_bool_setting(Connection& conn, std::string_view key) {
  Result<std::string> text = read_setting(conn, key);
  return text.ok() && (*text == "true" || *text == "1");
}

Status write_setting(Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute(
      "INSERT INTO settings(key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, util::now_rfc3339());
}

Result<std::optional<std::string>> read_sync_state(Connection& conn, std::string_view key) {
  PV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT value FROM sync_state WHERE key = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(key));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  PV_ASSIGN_OR_RETURN(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

Status write_sync_state(Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute(
      "INSERT INTO sync_state(key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, util::now_rfc3339());
}

}  // namespace palvex::db
