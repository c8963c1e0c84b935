#include "util/cloud_url.h"

#include "util/text.h"

namespace palvex::util {

namespace {
void strip_trailing(std::string_view& text, std::string_view suffix) {
  while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix)
    text.remove_suffix(suffix.size());
}
}  // namespace

std::string normalize_cloud_url(std::string_view url) {
  std::string_view text = trim_unicode(url);
  strip_trailing(text, "/");
  strip_trailing(text, "/api/v1/health");
  strip_trailing(text, "/health");
  strip_trailing(text, "/");
  return std::string(text);
}

}  // namespace palvex::util
