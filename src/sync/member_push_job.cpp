#include "sync/member_push_job.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace palvex::sync {
namespace {

int64_t int64_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

}  // namespace

std::string member_push_entity_id(const MemberPushJob& job) {
  return std::to_string(job.device_id) + ":" + std::to_string(job.palvex_user_id);
}

std::string member_push_payload(const MemberPushJob& job) {
  return "{\"device_id\":" + std::to_string(job.device_id) + ",\"palvex_user_id\":" +
         std::to_string(job.palvex_user_id) + "}";
}

MemberPushJob parse_member_push_payload(std::string_view payload_json) {
  auto value = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  return MemberPushJob{int64_member(value, "device_id"), int64_member(value, "palvex_user_id")};
}

}  // namespace palvex::sync
