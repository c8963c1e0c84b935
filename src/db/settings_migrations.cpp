/*
 * Repairs single settings values: each migration reads one key, checks it for the values to be
 * replaced and writes the default, or leaves the row untouched. The cloud address is normalised
 * and lower-cased for the comparison only, so an address that is kept stays as it was typed.
 */
#include "db/settings_migrations.h"

#include <string>

#include "db/default_settings.h"
#include "db/store.h"
#include "util/cloud_url.h"
#include "util/text.h"

namespace palvex::db {

namespace {

std::string read_or_empty(Connection& conn, std::string_view key) { return read_setting(conn, key).value_or({}); }

// Addresses the cloud had during development; none of them is a real
// installation's cloud.
constexpr std::string_view kDevelopmentCloudUrls[] = {
    "http://localhost/palvex-system/cloud-api",
    "http://127.0.0.1/palvex-system/cloud-api",
    "http://127.0.0.1:8080/palvex-system/cloud-api",
    "http://192.168.1.10/palvex-system/cloud-api",
};

constexpr std::string_view kDocumentationDomain = "example.com";

}  // namespace

Status migrate_duplicate_window(Connection& conn) {
  const std::string value = read_or_empty(conn, "duplicate_window_secs");
  // A stored "5" stays, while "10" becomes "2" even if somebody chose it on purpose.
  if (value.empty() || value == "10") return write_setting(conn, "duplicate_window_secs", "2");
  return ok_status();
}

Status migrate_session_duration(Connection& conn) {
  if (read_or_empty(conn, "session_duration_mins").empty()) return write_setting(conn, "session_duration_mins", "90");
  return ok_status();
}

Status migrate_attendance_retention(Connection& conn) {
  if (read_or_empty(conn, "attendance_retention_days").empty())
    return write_setting(conn, "attendance_retention_days", "0");
  return ok_status();
}

bool cloud_url_needs_default(std::string_view url, CloudUrlRule rule) {
  if (url.empty()) return true;
  for (std::string_view development : kDevelopmentCloudUrls)
    if (url == development) return true;
  // Searches the whole URL, so a subdomain such as api.example.com matches too.
  if (url.find(kDocumentationDomain) != std::string_view::npos) return true;
  if (rule == CloudUrlRule::kWithSchemeCheck) {
    std::string https_default = util::ascii_lowercase(default_cloud_api_url());
    constexpr std::string_view kHttp = "http://";
    if (https_default.starts_with(kHttp)) https_default = "https://" + https_default.substr(kHttp.size());
    if (url == https_default) return true;
  }
  return false;
}

Status migrate_cloud_url(Connection& conn, CloudUrlRule rule) {
  // The list and default comparisons are exact, so the address must be in its normalised,
  // lower-case form before the check.
  const std::string url = util::ascii_lowercase(util::normalize_cloud_url(read_or_empty(conn, "cloud_api_url")));
  if (cloud_url_needs_default(url, rule)) return write_setting(conn, "cloud_api_url", default_cloud_api_url());
  return ok_status();
}

}  // namespace palvex::db
