// The installation's default service addresses, as the schema seeds them.
#pragma once

#include <string>

namespace palvex::db {

// Member-service base URL: the build's origin + "/backend/api/v1/terminal".
std::string default_palvex_base_url();

// Attendance-cloud base URL: the build's origin, without a trailing "/".
std::string default_cloud_api_url();

}  // namespace palvex::db
