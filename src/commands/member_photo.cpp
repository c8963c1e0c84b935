/*
 * Serves cached member photos by request path: one half writes the address that a member list
 * carries, the other turns such a path back into an id, reads the stored data URL and decodes it.
 * The database lock is held only for the read; parsing works on a copy. A path or stored value of
 * the wrong form gives no photo, while a busy or failing database gives an error.
 */
#include "commands/member_photo.h"

#include <cstdint>
#include <thread>

#include "db/store.h"
#include "util/base64.h"
#include "util/decimal.h"

namespace palvex::commands {
namespace {

// A member id in plain decimal digits (no sign, no leading zero).
std::optional<int64_t> photo_member_id(std::string_view path) {
  if (!path.starts_with(kMemberPhotoPath)) return std::nullopt;
  const std::string_view digits = path.substr(kMemberPhotoPath.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  std::optional<uint64_t> id = util::parse_unsigned_decimal(digits);
  // A larger value would turn negative in the cast.
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*id);
}

// "image/" and a subtype of letters, digits, '.', '+' and '-': nothing that
// the page could be made to run.
bool is_image_type(std::string_view type) {
  if (!type.starts_with("image/") || type.size() == 6 || type.size() > 64) return false;
  // Only lower-case letters pass, so "image/PNG" is refused.
  for (char c : type.substr(6)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string member_photo_address(int64_t member_id) {
  return std::string(kPhotoOrigin) + std::string(kMemberPhotoPath) + std::to_string(member_id);
}

Result<std::optional<MemberPhoto>> member_photo_for_path(AppState& state, std::string_view path,
                                                         std::chrono::milliseconds lock_wait) {
  const std::optional<int64_t> id = photo_member_id(path);
  if (!id) return std::optional<MemberPhoto>();
  std::optional<std::string> cached;
  {
    const auto give_up = std::chrono::steady_clock::now() + lock_wait;
    auto conn = state.db_conn.try_lock();
    // The first try comes before the deadline is tested, so a wait of 0 still gets one attempt.
    while (!conn && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      conn = state.db_conn.try_lock();
    }
    if (!conn) return new_app_error("The local database is busy.");
    Result<std::optional<std::string>> read =
        db::query_optional_text(**conn, "SELECT profile_image_cached FROM members WHERE id = ?1", *id);
    if (!read.ok()) {
      // A missing member counts as no photo; other database errors are passed on.
      if (!db::is_no_rows(read.error())) return read.error();
      return std::optional<MemberPhoto>();
    }
    if (!*read) return std::optional<MemberPhoto>();
    cached = std::move(**read);
  }
  // The stored form is "data:<type>;base64,<data>" with the source address
  // after "|src:".
  std::string_view value(*cached);
  // Without "|src:" find gives npos and the whole value stays.
  value = value.substr(0, value.find("|src:"));
  const std::optional<MemberPhoto> none;
  if (!value.starts_with("data:")) return none;
  const size_t marker = value.find(";base64,");
  if (marker == std::string_view::npos) return none;
  // For "data:image/png;base64,..." the marker is at 14, the type is the 9 characters from 5, and
  // the data starts at 22.
  const std::string_view type = value.substr(5, marker - 5);
  if (!is_image_type(type)) return none;
  std::optional<std::vector<uint8_t>> bytes = util::base64_decode(value.substr(marker + 8));
  if (!bytes || bytes->empty()) return none;
  return std::optional(MemberPhoto{std::string(bytes->begin(), bytes->end()), std::string(type)});
}

}  // namespace palvex::commands
