// Partner API keys: the attendance cloud makes and lists them at the desk's
// request, with the installation's cloud token. The desk keeps neither the
// tokens nor the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "util/result.h"

namespace palvex::commands {

struct WellnessApiKey {
  int64_t id = 0;
  std::string name;
  std::string prefix;
  std::string status;
  std::optional<std::string> last_used_at;
  std::string created_at;
};

struct CreatedWellnessApiKey {
  int64_t id = 0;
  std::string name;
  std::string prefix;
  std::string token;
  std::string created_at;
};

// A working cloud base URL and the stored cloud token.
struct WellnessCloudConfig {
  std::string base_url;
  std::string token;
};

// The configured cloud (only its own recovery candidates are tried) and its
// token; the settings text when either is missing, "The attendance cloud is
// offline." when no candidate answers.
Result<WellnessCloudConfig> wellness_cloud_config(AppState& state);

// The part of a token that may be shown and logged: the cut at a character
// boundary at or below 10 bytes, or for a short token its first 3 characters;
// never the whole token.
std::string token_prefix(std::string_view token);

// The reply objects as the cloud sent them, read by their field rules.
Result<CreatedWellnessApiKey> created_key_from_reply(const nlohmann::json& reply, std::string_view sent_name);
std::vector<WellnessApiKey> keys_from_reply(const nlohmann::json& reply);

nlohmann::ordered_json created_key_json(const CreatedWellnessApiKey& key);
nlohmann::ordered_json keys_json(const std::vector<WellnessApiKey>& keys);

Result<CreatedWellnessApiKey> create_wellness_api_key(AppState& state, std::string_view session_token,
                                                      std::string_view name);
Result<std::vector<WellnessApiKey>> list_wellness_api_keys(AppState& state, std::string_view session_token);

}  // namespace palvex::commands
