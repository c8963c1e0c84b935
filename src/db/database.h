// Opening the desk's one database connection and bringing its schema to the
// current version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// The schema version that run_migrations brings every database to.
inline constexpr int64_t kCurrentSchemaVersion = 13;

// Opens or creates the file read-write (URI names allowed, no library mutex:
// callers serialise through AppState::db_conn), extended result codes on,
// then sets foreign keys on, WAL journaling and a 5,000 ms busy time-out.
// Every failure is a db_error with the library's text.
Result<Connection> open_database(const std::filesystem::path& db_path);

// Creates schema_migrations when missing and applies every migration above
// the stored version (v1 to v12), each recorded and logged; ends with the
// "local database is current" line. The first failure ends the run; v1 is
// rolled back as a whole.
Status run_migrations(Connection& conn);

// True when `table` has a column named exactly `column`. `table` must be one
// of the schema's own table names (it is part of the PRAGMA text). A failed
// read counts as "not found".
bool column_exists(Connection& conn, std::string_view table, std::string_view column);

// Prepares and runs one statement that takes no parameters.
Status execute_plain_sql(Connection& conn, std::string_view sql);

// The highest recorded migration, 0 when none is.
Result<int64_t> current_schema_version(Connection& conn);

}  // namespace palvex::db
