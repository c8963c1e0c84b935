/*
 * Creates and lists API keys held by a remote cloud service, and turns its JSON replies into
 * structs and back into reply JSON. Both commands run in the same order: the session is checked,
 * the cloud address and token are resolved, one request goes out, and the reply is parsed. The
 * full key passes through only in the creation result; the audit row gets its prefix.
 */
#include "commands/wellness_keys.h"

#include <limits>

#include "auth/sessions.h"
#include "commands/api_response.h"
#include "commands/audit.h"
#include "commands/settings_commands.h"
#include "db/store.h"
#include "secure_storage/secrets_table.h"
#include "sync/cloud_pass.h"
#include "sync/service_request.h"
#include "util/text.h"

namespace palvex::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kKeysPath = "api/v1/wellness/keys";
constexpr size_t kPrefixBytes = 10;
constexpr size_t kShortTokenPrefixChars = 3;

// UTF-8 continuation bytes have the top bits 10: in "é" (C3 A9), A9 & C0 is 80 and matches, while
// the lead byte C3 gives C0 and does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A JSON integer within the signed 64-bit range.
std::optional<int64_t> int64_of(const json& value) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and a direct
  // read as int64_t would turn 9223372036854775808 negative. Fractions such as 5.0 give none.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// A field of another type, null included, reads the same as a missing one.
std::optional<std::string> string_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string token_prefix(std::string_view token) {
  if (token.size() > kPrefixBytes) {
    // Index 10 exists because the token is longer than that. With a three-byte character at bytes
    // 8 to 10, the cut steps back from 10 to 8 and drops the character whole.
    size_t cut = kPrefixBytes;
    while (cut > 0 && is_continuation(token[cut])) --cut;
    return std::string(token.substr(0, cut));
  }
  // Character starts, so that a multibyte character is never split.
  std::vector<size_t> starts;
  for (size_t i = 0; i < token.size(); ++i) {
    if (!is_continuation(token[i])) starts.push_back(i);
  }
  // At least one character is held back: "abcd" gives "abc", "ab" gives "a", and "a" or an empty
  // token gives an empty prefix.
  const size_t keep = std::min(kShortTokenPrefixChars, starts.empty() ? 0 : starts.size() - 1);
  return std::string(token.substr(0, keep < starts.size() ? starts[keep] : 0));
}

Result<WellnessCloudConfig> wellness_cloud_config(AppState& state) {
  std::string url;
  std::optional<std::string> token;
  {
    // The connection lock ends with this block, so it is not held while the cloud address is being
    // recovered below.
    auto conn = state.db_conn.lock();
    PV_ASSIGN_OR_RETURN(std::string configured, db::read_setting(*conn, "cloud_api_url"));
    url = sync::normalize_cloud_url(configured);
    PV_ASSIGN_OR_RETURN(token, secure_storage::read_secret(*conn, state.data_key, kCloudTokenKey));
  }
  // A stored but empty token counts as missing.
  if (url.empty() || !token || token->empty())
    return new_app_error("Save the attendance cloud URL and token in Settings first.");
  std::optional<std::string> base = sync::recover_cloud_url(state, url);
  if (!base) return new_app_error("The attendance cloud is offline.");
  return WellnessCloudConfig{std::move(*base), std::move(*token)};
}

Result<CreatedWellnessApiKey> created_key_from_reply(const json& reply, std::string_view sent_name) {
  if (!reply.is_object()) return new_app_error("The cloud did not return an API key.");
  std::optional<std::string> token = string_field(reply, "token");
  if (!token) return new_app_error("The cloud did not return an API key.");
  CreatedWellnessApiKey key;
  auto id = reply.find("id");
  // The id is optional here: a missing or unusable one becomes 0, since the token is what the
  // caller cannot do without.
  key.id = id == reply.end() ? 0 : int64_of(*id).value_or(0);
  key.name = string_field(reply, "name").value_or(std::string(sent_name));
  // A prefix that is the whole token would put the key into the audit log.
  std::optional<std::string> prefix = string_field(reply, "prefix");
  key.prefix = prefix && *prefix != *token ? *prefix : token_prefix(*token);
  // Moved only after the prefix has been compared with it and perhaps cut from it.
  key.token = std::move(*token);
  key.created_at = string_field(reply, "created_at").value_or("");
  return key;
}

// A malformed reply gives an empty list, not an error, so callers cannot tell it from having no
// keys.
std::vector<WellnessApiKey> keys_from_reply(const json& reply) {
  std::vector<WellnessApiKey> keys;
  if (!reply.is_object()) return keys;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return keys;
  for (const json& item : *data) {
    if (!item.is_object()) continue;
    auto id_field = item.find("id");
    std::optional<int64_t> id = id_field == item.end() ? std::nullopt : int64_of(*id_field);
    std::optional<std::string> name = string_field(item, "name");
    std::optional<std::string> prefix = string_field(item, "prefix");
    // An entry lacking any of these three is dropped alone; the rest of the list is kept.
    if (!id || !name || !prefix) continue;
    WellnessApiKey key;
    key.id = *id;
    key.name = std::move(*name);
    key.prefix = std::move(*prefix);
    key.status = string_field(item, "status").value_or("active");
    key.last_used_at = string_field(item, "last_used_at");
    key.created_at = string_field(item, "created_at").value_or("");
    keys.push_back(std::move(key));
  }
  return keys;
}

// The one reply object that carries the full token; the listing below has only prefixes.
nlohmann::ordered_json created_key_json(const CreatedWellnessApiKey& key) {
  nlohmann::ordered_json out;
  out["id"] = key.id;
  out["name"] = key.name;
  out["prefix"] = key.prefix;
  out["token"] = key.token;
  out["created_at"] = key.created_at;
  return out;
}

nlohmann::ordered_json keys_json(const std::vector<WellnessApiKey>& keys) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const WellnessApiKey& key : keys) {
    nlohmann::ordered_json item;
    item["id"] = key.id;
    item["name"] = key.name;
    item["prefix"] = key.prefix;
    item["status"] = key.status;
    item["last_used_at"] = nullable_text(key.last_used_at);
    item["created_at"] = key.created_at;
    out.push_back(std::move(item));
  }
  return out;
}

Result<CreatedWellnessApiKey> create_wellness_api_key(AppState& state, std::string_view session_token,
                                                      std::string_view name) {
  PV_ASSIGN_OR_RETURN(auth::Session session, auth::require_session(state, session_token, {.touch = true}));
  PV_ASSIGN_OR_RETURN(WellnessCloudConfig cloud, wellness_cloud_config(state));
  std::string key_name(util::trim_unicode(name));
  if (key_name.empty()) key_name = "Palvex Wellness";
  PV_ASSIGN_OR_RETURN(json reply, sync::service_request("POST", sync::join_url(cloud.base_url, kKeysPath),
                                                        cloud.token, json{{"name", key_name}}));
  // If the reply has no token, this returns early and no audit row is written.
  PV_ASSIGN_OR_RETURN(CreatedWellnessApiKey key, created_key_from_reply(reply, key_name));
  {
    // The database is locked only now, after the request has finished.
    auto conn = state.db_conn.lock();
    // The key exists in the cloud whatever happens to this row.
    (void)write_audit(*conn, session.user_id, audit_action::kWellnessApiKeyCreate, "wellness_api_key", key.prefix,
                      std::nullopt);
  }
  return key;
}

Result<std::vector<WellnessApiKey>> list_wellness_api_keys(AppState& state, std::string_view session_token) {
  PV_RETURN_IF_ERROR(auth::require_session(state, session_token, {}));
  PV_ASSIGN_OR_RETURN(WellnessCloudConfig cloud, wellness_cloud_config(state));
  PV_ASSIGN_OR_RETURN(json reply,
                      sync::service_request("GET", sync::join_url(cloud.base_url, kKeysPath), cloud.token, {}));
  return keys_from_reply(reply);
}

}  // namespace palvex::commands
