// The short time texts of visit lists and the dashboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvex::commands {

// Local "%H:%M" of an instant; "—" when it has no local date-time.
std::string instant_clock_text(int64_t unix_seconds);

// Local "%H:%M" of a stored time text; when the text does not parse, the
// text itself if shorter than 16 characters, else its characters 12 to 16.
std::string event_clock_text(std::string_view stored);

// "0m", "59m", "2h", "2h 15m" for whole minutes on site.
std::string duration_label(int64_t minutes);

}  // namespace palvex::commands
