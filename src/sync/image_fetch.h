// One guarded photo download: http or https only, no redirects, an image
// by its Content-Type or by its bytes, and a body capped while it streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace palvex::sync {

// GETs `url` and returns the body. Fails for another scheme, a transport
// failure or time-out, a status outside 200..299 (a redirect included), an
// empty body, a body above `max_bytes` (the transfer is aborted as soon as
// the cap is passed), or a body that is an image neither by its
// Content-Type (image/*) nor by its bytes (image_type_by_signature): many
// file servers send photos as application/octet-stream.
Result<std::string> fetch_image(std::string_view url, std::chrono::milliseconds timeout, size_t max_bytes);

// "image/jpeg", "image/png", "image/gif" or "image/webp" when the bytes
// begin with that format's signature; none otherwise.
std::optional<std::string_view> image_type_by_signature(std::string_view bytes);

}  // namespace palvex::sync
