// Pushing one member to one terminal at once, from the member's detail.
#pragma once

#include <cstdint>
#include <string_view>

#include "app_state.h"
#include "commands/member_commands.h"
#include "util/result.h"

namespace palvex::commands {

// Delivers the member as cached, audits, and answers the fresh detail.
Result<MemberDetail> sync_member_to_device(const SharedState& state, std::string_view session_token,
                                           int64_t member_id, int64_t device_id);

// The per-terminal access switch: access is the member service's to decide,
// so a request that contradicts the cached access is refused before any
// terminal is contacted; otherwise the member is delivered as cached.
Result<MemberDetail> apply_member_access(const SharedState& state, std::string_view session_token,
                                         int64_t member_id, int64_t device_id, bool enable);

}  // namespace palvex::commands
