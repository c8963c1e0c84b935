/*
 * Keeps one sealed text per name in the database. Values are sealed before they are bound to SQL
 * and opened after they are read, while names stay in plain text.
 */
#include "secure_storage/secrets_table.h"

#include "secure_storage/sealed_secret.h"
#include "util/text.h"
#include "util/time.h"

namespace palvex::secure_storage {

Result<std::optional<std::string>> read_secret(db::Connection& conn, const DataKey& key, std::string_view name) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("SELECT ciphertext FROM secrets WHERE key = ?1"));
  PV_RETURN_IF_ERROR(stmt.bind_all(name));
  PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  // An absent row is a success holding an empty optional, which callers can tell apart from a
  // secret that fails to open.
  if (!has_row) return std::optional<std::string>();
  PV_ASSIGN_OR_RETURN(std::string plaintext, decrypt_secret(key, stmt.column_text(0)));
  return std::optional<std::string>(std::move(plaintext));
}

Status save_secret(db::Connection& conn, const DataKey& key, std::string_view name, std::string_view value) {
  const std::string_view trimmed = util::trim_unicode(value);
  // Deleting the row, instead of sealing an empty text, makes secret_exists report false for a
  // cleared secret.
  if (trimmed.empty()) return conn.execute("DELETE FROM secrets WHERE key = ?1", name);
  PV_ASSIGN_OR_RETURN(std::string sealed, encrypt_secret(key, trimmed));
  return conn.execute(
      "INSERT INTO secrets(key, ciphertext, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET ciphertext = excluded.ciphertext, updated_at = excluded.updated_at",
      name, sealed, util::now_rfc3339());
}

Result<bool> secret_exists(db::Connection& conn, std::string_view name) {
  // Nothing is unsealed here, so the answer is true even for a row that read_secret cannot open.
  PV_ASSIGN_OR_RETURN(int64_t count, conn.query_int64("SELECT COUNT(*) FROM secrets WHERE key = ?1", name));
  return count > 0;
}

}  // namespace palvex::secure_storage
