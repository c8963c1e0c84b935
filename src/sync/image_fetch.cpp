#include "sync/image_fetch.h"

#include "sync/service_request.h"
#include "util/text.h"

namespace palvex::sync {
namespace {

// The content type's head in any case ("Image/PNG" is an image).
bool is_image_type(std::string_view content_type) {
  // Only the head is compared, so "image/png; q=1" passes, while "image" with its five characters
  // fails the size test.
  return content_type.size() >= 6 && util::ascii_iequals(content_type.substr(0, 6), "image/");
}

}  // namespace

Result<std::string> fetch_image(std::string_view url, std::chrono::milliseconds timeout, size_t max_bytes) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return new_app_error("The image address is not http or https.");
  }
  HttpExchange exchange;
  exchange.method = "GET";
  exchange.url = std::string(url);
  exchange.max_body_bytes = max_bytes;
  exchange.total_timeout = timeout;
  PV_ASSIGN_OR_RETURN(HttpReply reply, http_exchange(exchange));
  if (reply.status < 200 || reply.status > 299) {
    return new_app_error("The image could not be downloaded.", "HTTP " + std::to_string(reply.status));
  }
  if (reply.body.empty()) return new_app_error("The image could not be downloaded.", "empty body");
  if (!is_image_type(reply.content_type) && !image_type_by_signature(reply.body)) {
    return new_app_error("The image could not be downloaded.", "Content-Type " + reply.content_type);
  }
  return std::move(reply.body);
}

std::optional<std::string_view> image_type_by_signature(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // "RIFF", the container's four-byte length, then the form "WEBP".
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace palvex::sync
