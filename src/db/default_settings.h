// The installation's default service addresses, as the schema seeds them.
#pragma once

#include <string>

namespace palvex::db {

// Member-service base URL: the build's origin + "/backend/api/v1/terminal".
std::string default_palvex_base_url();

// Attendance-cloud base URL: the build's origin, without a trailing "/".
std::string default_cloud_api_url();

// Points both defaults at other addresses for the rest of the process. Test
// programs aim them at loopback before anything runs, so that nothing a test
// starts can reach the installation's real services.
void override_default_service_urls(std::string palvex_base_url, std::string cloud_api_url);

}  // namespace palvex::db
