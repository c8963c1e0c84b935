// The migrations that only repair settings values (v2, v3's setting, v4,
// v6, v7). A failed read counts as an empty value; a failed write is the
// migration's failure.
#pragma once

#include <string_view>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

// v2: an empty, unreadable or "10" duplicate_window_secs becomes "2".
Status migrate_duplicate_window(Connection& conn);

// v3: an empty or unreadable session_duration_mins becomes "90".
Status migrate_session_duration(Connection& conn);

// v4: an empty or unreadable attendance_retention_days becomes "0".
Status migrate_attendance_retention(Connection& conn);

enum class CloudUrlRule {
  kWithoutSchemeCheck,  // v6
  kWithSchemeCheck,     // v7: also the https form of the default URL
};

// v6/v7: a cloud_api_url that is empty, a development address or a
// documentation domain becomes the installation's default.
Status migrate_cloud_url(Connection& conn, CloudUrlRule rule);

// True when the normalised, lower-cased cloud URL must be replaced by the
// default under `rule`.
bool cloud_url_needs_default(std::string_view normalized_lower_url, CloudUrlRule rule);

}  // namespace palvex::db
