// Normalising the attendance-cloud base URL wherever it is read or saved.
#pragma once

#include <string>
#include <string_view>

namespace palvex::util {

// Trims white space, removes trailing "/", then every trailing
// "/api/v1/health", then every trailing "/health", then trailing "/" again.
// The result may be empty.
std::string normalize_cloud_url(std::string_view url);

}  // namespace palvex::util
