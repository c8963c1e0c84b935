/*
 * Resolves the two default service addresses: an override wins and is returned as given, otherwise
 * the build's constant loses its trailing slashes first.
 */
#include "db/default_settings.h"

#include <optional>
#include <string_view>

namespace palvex::db {

namespace {
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // "x//" becomes "x", and a string of slashes alone becomes empty.
  return std::string(url);
}

std::optional<std::string> g_palvex_override;
std::optional<std::string> g_cloud_override;
}  // namespace

std::string default_palvex_base_url() {
  if (g_palvex_override) return *g_palvex_override;
  return without_trailing_slashes(PALVEX_DEFAULT_PALVEX_BASE_URL) + "/backend/api/v1/terminal";
}

std::string default_cloud_api_url() {
  if (g_cloud_override) return *g_cloud_override;
  return without_trailing_slashes(PALVEX_DEFAULT_CLOUD_API_URL);
}

// The overrides are plain globals without a lock, so set them before other threads read the
// defaults.
void override_default_service_urls(std::string palvex_base_url, std::string cloud_api_url) {
  g_palvex_override = std::move(palvex_base_url);
  g_cloud_override = std::move(cloud_api_url);
}

}  // namespace palvex::db
