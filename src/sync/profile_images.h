// A copy of each member's photo kept in the members row, so the desk shows
// photos without reaching the photo's host every time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "util/result.h"

namespace palvex::sync {

inline constexpr size_t kMaxProfileImageBytes = 900'000;
inline constexpr size_t kProfileImagesPerCall = 20;

struct ProfileImageOptions {
  std::chrono::milliseconds timeout{8000};
};

// Looks at the first 20 ids: downloads the photo of each member whose URL
// is not the one the cached copy came from, and clears the copy when the
// member's URL changed to nothing usable or went away. Every failure is
// swallowed (the member keeps its old copy, or none). The database lock is
// held per query and update only.
void cache_profile_images(const SharedState& state, const std::vector<int64_t>& palvex_user_ids,
                          const ProfileImageOptions& options = {});

// "image/png", "image/webp" or "image/jpeg" from the lower-cased URL.
std::string profile_image_mime_type(std::string_view url);

// The stored form: "data:" mime ";base64," base64(bytes) "|src:" url. The
// type is the one the bytes show by their signature; bytes without a known
// signature (accepted by their Content-Type) take the type of the URL.
std::string cached_profile_image_text(std::string_view url, std::string_view bytes);

// The source URL of a cached copy (after its "|src:" marker), or "" when none.
std::string cached_profile_image_source(std::string_view cached);

}  // namespace palvex::sync
