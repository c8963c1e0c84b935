// The validity end a member's person record carries on a terminal, as SQL,
// so that the member download can compare what a terminal was last given
// (device_members.valid_end_time) with what the cache now says, set-based.
#pragma once

#include <string>
#include <string_view>

namespace palvex::db {

// An expression giving, from the text column or parameter `valid_until`,
// the "endTime" that hikvision::validity_end_time makes of it: its first ten
// bytes followed by "T23:59:59", or "2037-12-31T23:59:59" when it is absent
// or shorter. The two must stay the same rule.
std::string validity_end_sql(std::string_view valid_until);

}  // namespace palvex::db
