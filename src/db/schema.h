// The schema of version 1, applied once to a fresh database.
#pragma once

#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// Creates schema_migrations when missing (a batch of its own, run before any
// migration).
Status create_migrations_table(Connection& conn);

// Creates every table and index and seeds the settings rows. Runs inside the
// caller's v1 transaction.
Status apply_schema(Connection& conn);

}  // namespace palvex::db
