/*
 * Tries the address and token of a remote service as typed, before they are saved. Each test
 * checks the session, normalizes the address, lets token_for_test pick the token and then turns
 * the service's reply into a sentence for the user. The database lock is held inside
 * token_for_test alone, so it is free again before a network request starts.
 */
#include "commands/service_tests.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "auth/sessions.h"
#include "commands/settings_commands.h"
#include "db/store.h"
#include "logging/logging.h"
#include "secure_storage/secrets_table.h"
#include "sync/service_request.h"
#include "util/text.h"

namespace palvex::commands {
namespace {

// A health status longer than this is not shown as the service's word.
constexpr size_t kMaxStatusWordBytes = 64;

// The token a test sends: the typed one when it is not blank; otherwise the
// stored one, but only towards the stored address, so no session can send a
// stored token to a host of its choosing.
Result<std::optional<std::string>> token_for_test(AppState& state, std::string_view typed, const std::string& base,
                                                  std::string_view url_key, std::string (*normalize)(std::string_view),
                                                  std::string_view token_key) {
  // Trimmed before use, so blanks pasted around a token are not sent. A typed token returns before
  // the database is touched.
  std::string token(util::trim_unicode(typed));
  if (!token.empty()) return std::optional<std::string>(std::move(token));
  auto conn = state.db_conn.lock();
  PV_ASSIGN_OR_RETURN(std::string stored_url, db::read_setting(*conn, url_key));
  // Both sides are compared in normalized form, so a difference in spelling that normalizing
  // removes does not count as another address. An empty result makes the caller ask for the token.
  if (normalize(stored_url) != base) return std::optional<std::string>();
  PV_ASSIGN_OR_RETURN(std::optional<std::string> stored, secure_storage::read_secret(*conn, state.data_key, token_key));
  // A stored token of nothing but blanks counts as missing.
  if (!stored || util::trim_unicode(*stored).empty()) return std::optional<std::string>();
  return stored;
}

}  // namespace

Result<std::string> test_palvex_connection(AppState& state, std::string_view session_token, std::string_view base_url,
                                           std::string_view token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {.touch = true}));
  const std::string base = sync::normalize_palvex_base_url(base_url);
  PV_ASSIGN_OR_RETURN(std::optional<std::string> bearer,
                      token_for_test(state, token, base, "palvex_base_url", sync::normalize_palvex_base_url,
                                     kPalvexTokenKey));
  if (!bearer) return new_app_error("Enter the Palvex API token.");
  PV_ASSIGN_OR_RETURN(nlohmann::json reply, sync::service_request("GET", sync::join_url(base, "health"), bearer, {}));
  // Stays "online" when the reply is no object or has no usable status; a reply of {"status":"ok"}
  // gives "Palvex API is ok."
  std::string status = "online";
  if (reply.is_object()) {
    auto it = reply.find("status");
    // The length is in bytes and is checked through a reference, before the text is copied.
    if (it != reply.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kMaxStatusWordBytes)
      status = it->get<std::string>();
  }
  logging::info(logging::kTargetSync, "palvex health check succeeded");
  return "Palvex API is " + status + ".";
}

Result<std::string> test_cloud_connection(AppState& state, std::string_view session_token, std::string_view api_url,
                                          std::string_view token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {.touch = true}));
  const std::string base = sync::normalize_cloud_url(api_url);
  PV_ASSIGN_OR_RETURN(std::optional<std::string> bearer,
                      token_for_test(state, token, base, "cloud_api_url", sync::normalize_cloud_url, kCloudTokenKey));
  if (!bearer) return new_app_error("Enter the attendance cloud token.");
  // Health is asked without the token, so a service that is down fails here before the token is
  // sent.
  PV_ASSIGN_OR_RETURN(nlohmann::json health,
                      sync::service_request("GET", sync::join_url(base, "api/v1/health"), std::nullopt, {}));
  if (health.is_object()) {
    auto it = health.find("success");
    // Just an explicit false counts as not ready; a missing or non-boolean "success" passes.
    if (it != health.end() && it->is_boolean() && !it->get<bool>())
      return new_app_error("The attendance cloud is not ready.");
  }
  // This request carries the token and so tests it. The body is dropped, since success is all that
  // matters.
  PV_RETURN_IF_ERROR(sync::service_request("GET", sync::join_url(base, "api/v1/attendance/today"), bearer, {}));
  logging::info(logging::kTargetSync, "attendance cloud health check succeeded");
  return std::string("Attendance cloud is online.");
}

}  // namespace palvex::commands
