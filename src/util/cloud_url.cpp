/*
 * Strips a URL's endings in a fixed order, each step exposing the next.
 */
#include "util/cloud_url.h"

#include "util/text.h"

namespace palvex::util {

std::string normalize_cloud_url(std::string_view url) {
  std::string_view text = trim_unicode(url);
  text = strip_trailing(text, "/");
  // Must come before "/health", which would leave "/api/v1" behind.
  text = strip_trailing(text, "/api/v1/health");
  text = strip_trailing(text, "/health");
  text = strip_trailing(text, "/");
  return std::string(text);
}

}  // namespace palvex::util
