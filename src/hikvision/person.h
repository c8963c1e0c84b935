// Person records on a terminal: the record a member becomes (employee
// number, name, validity, door right), written and read back over ISAPI,
// and the rule that decides whether a member may open the door.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "hikvision/client.h"
#include "util/result.h"

namespace palvex::hikvision {

// What the terminal holds for one employee number.
struct DeviceUserInfo {
  bool found = false;
  std::optional<std::string> name;
  std::optional<int64_t> face_count;
  std::optional<int64_t> fingerprint_count;
  std::optional<bool> enabled;
};

// True for the account statuses that shut the door: banned, pending,
// blocked, inactive, disabled, suspended (trimmed, any ASCII case).
bool is_blocked_status(const std::optional<std::string>& status);

// The door flag of a cached member: allowed, not deleted, not blocked.
bool member_access_flag(const db::MemberRecord& member);

// The validity end sent to the terminal: the day of `valid_until` at
// 23:59:59, or 2037-12-31T23:59:59 when there is no usable day.
std::string validity_end_time(const std::optional<std::string>& valid_until);

// The UserInfo document (compact JSON, keys in byte order).
std::string user_info_document(std::string_view employee_no, std::string_view name, bool access,
                               const std::optional<std::string>& valid_until);

// Reads a UserInfo search reply; a body that is not JSON is "not found".
DeviceUserInfo device_user_from_reply(std::string_view body);

// Writes the person record: SetUp, then Modify, then Record, until one is
// accepted. When all three fail: "The member could not be synchronized to
// the device." with the three attempts' notes joined by " | ".
Status push_member_to_device(const DeviceConnection& connection, std::string_view employee_no,
                             std::string_view name, bool access, const std::optional<std::string>& valid_until);

// Searches the terminal for the record of one employee number.
Result<DeviceUserInfo> read_device_user(const DeviceConnection& connection, std::string_view employee_no);

}  // namespace palvex::hikvision
