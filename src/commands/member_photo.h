// Cached member photos served to the page from the application's own URL
// scheme, so member lists carry a short address instead of the photo's
// bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "util/result.h"

namespace palvex::commands {

// The page's origin (the scheme that serves the embedded page) and the
// path below it under which photos are served, followed by the member id.
inline constexpr std::string_view kPhotoOrigin = "palvex://localhost";
inline constexpr std::string_view kMemberPhotoPath = "/member-photo/";

// kPhotoOrigin + kMemberPhotoPath + the member's id.
std::string member_photo_address(int64_t member_id);

struct MemberPhoto {
  std::string bytes;
  std::string content_type;  // an image type
};

// The stored photo for a request path "/member-photo/<id>": the decoded
// bytes of the member's cached data URL with its image type. None when the
// path is not of that form, the member has no cached photo, or the stored
// copy is not an image data URL. Waits at most `lock_wait` for the database
// lock (the caller may be the window's thread) and fails when it stays busy.
Result<std::optional<MemberPhoto>> member_photo_for_path(AppState& state, std::string_view path,
                                                         std::chrono::milliseconds lock_wait);

}  // namespace palvex::commands
