// One guarded photo download: http or https only, no redirects, an image
// Content-Type, and a body capped while it streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::sync {

// GETs `url` and returns the body. Fails for another scheme, a transport
// failure or time-out, a status outside 200..299 (a redirect included), a
// Content-Type that is not image/*, an empty body, or a body above
// `max_bytes` (the transfer is aborted as soon as the cap is passed).
Result<std::string> fetch_image(std::string_view url, std::chrono::milliseconds timeout, size_t max_bytes);

}  // namespace palvex::sync
