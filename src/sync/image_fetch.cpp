#include "sync/image_fetch.h"

#include <algorithm>
#include <cctype>

#include "sync/service_request.h"

namespace palvex::sync {
namespace {

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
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
  if (!starts_with_ascii_case(reply.content_type, "image/")) {
    return new_app_error("The image could not be downloaded.", "Content-Type " + reply.content_type);
  }
  if (reply.body.empty()) return new_app_error("The image could not be downloaded.", "empty body");
  return std::move(reply.body);
}

}  // namespace palvex::sync
