// Large command replies waiting for the page to fetch them as bytes from its
// own scheme: a reply of megabytes is far quicker to hand over as a response
// body than as one script string. Each reply is kept under an unguessable id
// and given out once. Used on the window's thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"

namespace palvex::platform {

class ReplyPickup {
 public:
  // Keeps at most `largest_total` bytes of text at once: a page that stops
  // fetching cannot make the desk hold replies without bound.
  explicit ReplyPickup(size_t largest_total);
  // Keeps `text` and returns its id: a random UUID (122 random bits), so no
  // other page can guess one. Fails when keeping it would pass the total;
  // on failure `text` is left as it was.
  Result<std::string> put(std::string&& text);
  // The text kept under `id`, removed as it is given; none for an id that
  // is unknown, already taken or dropped.
  std::optional<std::string> take(std::string_view id);
  // Forgets a reply the page never fetched (its page went away).
  void drop(std::string_view id);

 private:
  size_t largest_total_;
  size_t kept_bytes_ = 0;
  std::unordered_map<std::string, std::string> replies_;
};

}  // namespace palvex::platform
