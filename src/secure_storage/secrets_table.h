// The sealed rows of the `secrets` table ("palvex_token", "cloud_token").
// The caller holds AppState::db_conn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "secure_storage/data_key.h"
#include "util/result.h"

namespace palvex::secure_storage {

// The opened secret; none when there is no row. Unsealing failures are
// decrypt_secret's errors, database failures db_error.
Result<std::optional<std::string>> read_secret(db::Connection& conn, const DataKey& key, std::string_view name);

// Stores `value` trimmed and sealed, stamped with now; a value that is blank
// after trimming deletes the row instead.
Status save_secret(db::Connection& conn, const DataKey& key, std::string_view name, std::string_view value);

// True when a row exists for `name`, whatever it holds.
Result<bool> secret_exists(db::Connection& conn, std::string_view name);

}  // namespace palvex::secure_storage
