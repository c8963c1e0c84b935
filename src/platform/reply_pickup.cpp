#include "platform/reply_pickup.h"

#include "util/random.h"

namespace palvex::platform {

ReplyPickup::ReplyPickup(size_t largest_total) : largest_total_(largest_total) {}

Result<std::string> ReplyPickup::put(std::string&& text) {
  if (text.size() > largest_total_ - kept_bytes_) {
    return new_app_error("The reply is not kept for the page: too much is waiting already.");
  }
  PV_ASSIGN_OR_RETURN(std::string id, util::new_uuid_v4());
  kept_bytes_ += text.size();
  replies_.insert_or_assign(id, std::move(text));
  return id;
}

std::optional<std::string> ReplyPickup::take(std::string_view id) {
  auto it = replies_.find(std::string(id));
  if (it == replies_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  replies_.erase(it);
  kept_bytes_ -= text.size();
  return text;
}

void ReplyPickup::drop(std::string_view id) { (void)take(id); }

}  // namespace palvex::platform
