// Testing the two remote services with typed settings before they are
// saved. Neither test stores anything.
#pragma once

#include <string>
#include <string_view>

#include "app_state.h"
#include "util/result.h"

namespace palvex::commands {

// Checks the member service's health at the typed address. A blank typed
// token falls back to the stored one only when the typed address is the
// stored address. Stores nothing.
Result<std::string> test_palvex_connection(AppState& state, std::string_view session_token, std::string_view base_url,
                                           std::string_view token);
// Checks the attendance cloud's health and one authorised read, with the
// same token rule.
Result<std::string> test_cloud_connection(AppState& state, std::string_view session_token, std::string_view api_url,
                                          std::string_view token);

}  // namespace palvex::commands
