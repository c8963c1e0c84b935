// The name a member's person record shows on a terminal: the direction of
// the member's next scan in front of the name, so the member sees at the
// door whether the next scan checks them in or out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.h"

namespace palvex::hikvision {

inline constexpr std::string_view kPromptCheckIn = "Check-in";
inline constexpr std::string_view kPromptCheckOut = "Check-out";
// Terminals show at most this many characters (code points) of a name.
inline constexpr std::size_t kScreenNameChars = 32;

// "Check-in" or "Check-out": the type the member's next scan would get from
// the attendance mode and the member's last allowed scan of today.
std::string next_prompt_word(AppState& state, int64_t palvex_user_id);

// The word, a blank and the name without an earlier prompt word ("Member"
// when no name is left), cut to 32 characters without splitting one.
std::string screen_name(std::string_view name, std::string_view prompt_word);

}  // namespace palvex::hikvision
