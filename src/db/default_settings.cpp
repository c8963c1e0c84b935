#include "db/default_settings.h"

#include <string_view>

namespace palvex::db {

namespace {
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}
}  // namespace

std::string default_palvex_base_url() {
  return without_trailing_slashes(PALVEX_DEFAULT_PALVEX_BASE_URL) + "/backend/api/v1/terminal";
}

std::string default_cloud_api_url() { return without_trailing_slashes(PALVEX_DEFAULT_CLOUD_API_URL); }

}  // namespace palvex::db
