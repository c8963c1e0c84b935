// The work item that asks for one cached member to be written to one
// terminal: the payload and identity of a "hikvision_member" queue item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvex::sync {

inline constexpr std::string_view kMemberPushQueueType = "hikvision_member";
inline constexpr std::string_view kMemberPushEntityType = "member";

struct MemberPushJob {
  int64_t device_id = 0;
  int64_t palvex_user_id = 0;
};

// "device:member" in decimal, e.g. "3:1042": one open item per pair.
std::string member_push_entity_id(const MemberPushJob& job);

// Compact JSON with the keys in this order: {"device_id":3,"palvex_user_id":1042}.
std::string member_push_payload(const MemberPushJob& job);

// Reads a stored payload leniently: an unreadable text, or an id that is not
// an integer fitting 64 signed bits, gives 0 for that id (the push then fails
// like any other and is retried on the queue's schedule).
MemberPushJob parse_member_push_payload(std::string_view payload_json);

}  // namespace palvex::sync
