/*
 * Turns a push job into its queue identity and payload text, and reads that text back.
 */
#include "sync/member_push_job.h"

#include <nlohmann/json.hpp>

#include "util/json_field.h"

namespace palvex::sync {

std::string member_push_entity_id(const MemberPushJob& job) {
  return std::to_string(job.device_id) + ":" + std::to_string(job.palvex_user_id);
}

std::string member_push_payload(const MemberPushJob& job) {
  return "{\"device_id\":" + std::to_string(job.device_id) + ",\"palvex_user_id\":" +
         std::to_string(job.palvex_user_id) + "}";
}

MemberPushJob parse_member_push_payload(std::string_view payload_json) {
  auto value = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is not an object, so broken text and JSON such
  // as [3,1042] both yield two zero ids.
  if (!value.is_object()) return {};
  return MemberPushJob{util::int64_member(value, "device_id").value_or(0),
                      util::int64_member(value, "palvex_user_id").value_or(0)};
}

}  // namespace palvex::sync
