// Finding a healthy attendance cloud. Only the configured address, the
// installation's default and that default over https are ever tried: an
// address found on the local network would receive the cloud token, every
// visit and every member in the clear.
#include <mutex>
#include <vector>

#include "db/default_settings.h"
#include "db/store.h"
#include "logging/logging.h"
#include "sync/cloud_pass.h"
#include "sync/service_request.h"
#include "util/text.h"

namespace palvex::sync {

namespace {

std::mutex g_fallback_mutex;
std::optional<std::string> g_fallback_override;

// The same address with the scheme https; none when it has no http scheme.
std::optional<std::string> https_form(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  return "https" + url.substr(sep);
}

bool listed(const std::vector<std::string>& list, const std::string& url) {
  for (const auto& known : list) {
    if (util::ascii_iequals(known, url)) return true;
  }
  return false;
}

std::vector<std::string> candidates(const std::string& configured) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& raw) {
    const std::string url = normalize_cloud_url(raw);
    if (!url.empty() && !listed(out, url)) out.push_back(url);
  };
  add(configured);
  const std::string fallback = normalize_cloud_url(fallback_cloud_url());
  add(fallback);
  if (const auto secure = https_form(fallback)) add(*secure);
  return out;
}

bool is_healthy(const std::string& base_url) {
  const auto reply = service_request("GET", join_url(base_url, "api/v1/health"), std::nullopt, std::nullopt);
  if (!reply.ok()) {
    logging::debug(logging::kTargetSync, "cloud health probe failed",
                   {{"url", loggable_url(base_url)}, {"detail", reply.error().detail}});
    return false;
  }
  return !(reply->is_object() && reply->value("success", nlohmann::json()) == nlohmann::json(false));
}

// A development or test address that a working cloud address should replace
// for good.
bool looks_local(const std::string& url) {
  const std::string lower = util::ascii_lowercase(url);
  for (const char* marker : {"localhost", "127.0.0.1", "192.168.", "10.0.", "172.16.", "172.17.", "172.18."}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string fallback_cloud_url() {
  std::lock_guard lock(g_fallback_mutex);
  return g_fallback_override ? *g_fallback_override : db::default_cloud_api_url();
}

void set_fallback_cloud_url(std::string url) {
  std::lock_guard lock(g_fallback_mutex);
  g_fallback_override = std::move(url);
}

std::optional<std::string> recover_cloud_url(AppState& state, const std::string& configured_url) {
  const std::string configured = normalize_cloud_url(configured_url);
  for (const auto& candidate : candidates(configured)) {
    if (!is_healthy(candidate)) continue;
    if (util::ascii_iequals(candidate, configured)) return candidate;
    logging::warn(logging::kTargetSync, "cloud API URL recovered via fallback",
                  {{"from", loggable_url(configured)}, {"to", loggable_url(candidate)}});
    if (looks_local(configured) || util::ascii_iequals(candidate, normalize_cloud_url(fallback_cloud_url()))) {
      auto conn = state.db_conn.lock();
      (void)db::write_setting(*conn, "cloud_api_url", candidate);
    }
    return candidate;
  }
  return std::nullopt;
}

}  // namespace palvex::sync
