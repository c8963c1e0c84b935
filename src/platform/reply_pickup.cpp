#include "platform/reply_pickup.h"

#include "util/random.h"

namespace palvex::platform {

Result<std::string> ReplyPickup::put(std::string&& text) {
  PV_ASSIGN_OR_RETURN(std::string id, util::new_uuid_v4());
  replies_.insert_or_assign(id, std::move(text));
  return id;
}

std::optional<std::string> ReplyPickup::take(std::string_view id) {
  auto it = replies_.find(std::string(id));
  if (it == replies_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  replies_.erase(it);
  return text;
}

void ReplyPickup::drop(std::string_view id) { replies_.erase(std::string(id)); }

}  // namespace palvex::platform
