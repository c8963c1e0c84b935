// The name a member's person record shows on a terminal: the direction of
// the member's next scan in front of the name, so the member sees at the
// door whether the next scan checks them in or out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palvex::hikvision {

inline constexpr std::string_view kPromptCheckIn = "Check-in";
inline constexpr std::string_view kPromptCheckOut = "Check-out";
// Terminals show at most this many characters (code points) of a name.
inline constexpr std::size_t kScreenNameChars = 32;

// "Check-in" or "Check-out": the type the member's next scan would get from
// the attendance mode and the direction of the member's last allowed scan of
// today (none when there was none).
std::string next_prompt_word(std::string_view attendance_mode, const std::optional<std::string>& last_direction);

// The word, a blank and the name without an earlier prompt word ("Member"
// when no name is left), cut to 32 characters without splitting one.
std::string screen_name(std::string_view name, std::string_view prompt_word);

}  // namespace palvex::hikvision
