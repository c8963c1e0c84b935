// The access decisions shared by recording, member delivery and the
// next-scan prompt: check-in or check-out, the text of a denial, the person's
// name, and how an employee number names a member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"

namespace palvex::hikvision {

// "check_in" or "check_out" for a granted scan. `mode` is the attendance_mode
// setting, `direction` the terminal's, `last_direction` the member's latest
// allowed check-in/check-out of the day. Compared exactly (case and blanks).
std::string choose_event_type(std::string_view mode, std::string_view direction,
                              const std::optional<std::string>& last_direction);

// The denial text the desk records. `unrestricted` is true when the member
// is not cached or is cached with access allowed; then the terminal's own
// text stands. Otherwise the cached statuses explain the refusal.
std::optional<std::string> member_denial_reason(bool unrestricted, const std::optional<std::string>& account_status,
                                                const std::optional<std::string>& membership_status,
                                                const std::optional<std::string>& valid_until,
                                                const std::optional<std::string>& terminal_reason);

// member_denial_reason for a cached member (none when not in the cache).
std::optional<std::string> denial_reason_for_member(const std::optional<db::MemberRecord>& member,
                                                    const std::optional<std::string>& terminal_reason);

// The text, or "Denied" when there is none.
std::string denial_reason_or_default(const std::optional<std::string>& reason);

// The name without surrounding white space and without one leading prompt
// word ("Check-in ", "Check-out ", with or without a middle dot), so that
// names read back from terminals do not gather prompt words.
std::string strip_prompt_prefix(std::string_view name);

// The member's name when given (already stripped, not empty), else the
// stripped event name when not empty, else "Member".
std::string display_name(const std::optional<std::string>& member_name, std::string_view event_name);

// The member id that an employee number names: an optional '+' or '-' and
// then only decimal digits of a signed 64-bit value, nothing else (no
// blanks). None otherwise.
std::optional<int64_t> employee_number_value(std::string_view employee_no);

}  // namespace palvex::hikvision
