#include "sync/profile_images.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>

#include "sync/image_fetch.h"
#include "util/base64.h"
#include "util/text.h"

namespace palvex::sync {
namespace {

constexpr std::string_view kSourceMarker = "|src:";

struct StoredPhoto {
  std::optional<std::string> url;
  std::optional<std::string> cached;
};

std::optional<StoredPhoto> read_stored_photo(const SharedState& state, int64_t palvex_user_id) {
  auto conn = state->db_conn.lock();
  auto stmt = conn->prepare("SELECT profile_image, profile_image_cached FROM members WHERE palvex_user_id = ?1");
  if (!stmt.ok() || !stmt->bind_all(palvex_user_id).ok()) return std::nullopt;
  auto has_row = stmt->step();
  if (!has_row.ok() || !*has_row) return std::nullopt;
  return StoredPhoto{stmt->column_optional_text(0), stmt->column_optional_text(1)};
}

// Each write names the URL it was made for, so a member whose URL changed
// while the photo downloaded is left for the next call instead of getting
// the old photo.
void store_cached_photo(const SharedState& state, int64_t palvex_user_id, const std::optional<std::string>& url,
                        const std::optional<std::string>& cached) {
  auto conn = state->db_conn.lock();
  (void)conn->execute(
      "UPDATE members SET profile_image_cached = ?1 WHERE palvex_user_id = ?2 AND profile_image IS ?3",
      cached, palvex_user_id, url);
}

bool is_web_url(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

std::string profile_image_mime_type(std::string_view url) {
  const std::string lower = util::ascii_lowercase(url);
  if (lower.find(".png") != std::string::npos) return "image/png";
  if (lower.find(".webp") != std::string::npos) return "image/webp";
  return "image/jpeg";
}

std::string cached_profile_image_text(std::string_view url, std::string_view bytes) {
  auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::optional<std::string_view> by_bytes = image_type_by_signature(bytes);
  const std::string type = by_bytes ? std::string(*by_bytes) : profile_image_mime_type(url);
  return "data:" + type + ";base64," + util::base64_encode(data) + std::string(kSourceMarker) +
         std::string(url);
}

std::string cached_profile_image_source(std::string_view cached) {
  // Base64 never holds '|', so the first marker ends the data part.
  auto marker = cached.find(kSourceMarker);
  if (marker == std::string_view::npos) return {};
  return std::string(cached.substr(marker + kSourceMarker.size()));
}

void cache_profile_images(const SharedState& state, const std::vector<int64_t>& palvex_user_ids,
                          const ProfileImageOptions& options) {
  const size_t count = std::min(palvex_user_ids.size(), kProfileImagesPerCall);
  for (size_t i = 0; i < count; ++i) {
    const int64_t id = palvex_user_ids[i];
    auto stored = read_stored_photo(state, id);
    if (!stored) continue;
    const bool usable = stored->url && is_web_url(*stored->url);
    // The copy is current only when it was made from exactly this URL; a
    // photo the service removed or replaced is not kept.
    const bool current = usable && stored->cached && cached_profile_image_source(*stored->cached) == *stored->url;
    if (current) continue;
    if (!usable) {
      if (stored->cached) store_cached_photo(state, id, stored->url, std::nullopt);
      continue;
    }
    auto body = fetch_image(*stored->url, options.timeout, kMaxProfileImageBytes);
    if (body.ok()) {
      store_cached_photo(state, id, stored->url, cached_profile_image_text(*stored->url, *body));
    } else if (stored->cached) {
      store_cached_photo(state, id, stored->url, std::nullopt);
    }
  }
}

}  // namespace palvex::sync
