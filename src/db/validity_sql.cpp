#include "db/validity_sql.h"

namespace palvex::db {

std::string validity_end_sql(std::string_view valid_until) {
  // Counted in bytes, as the C++ rule counts them, not in characters.
  const std::string bytes = "CAST(" + std::string(valid_until) + " AS BLOB)";
  return "(CASE WHEN length(" + bytes + ") >= 10 THEN CAST(substr(" + bytes +
         ", 1, 10) AS TEXT) || 'T23:59:59' ELSE '2037-12-31T23:59:59' END)";
}

}  // namespace palvex::db
