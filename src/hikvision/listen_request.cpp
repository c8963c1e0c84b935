#include "hikvision/listen_request.h"

#include <array>

#include <nlohmann/json.hpp>

#include "hikvision/access_event.h"
#include "hikvision/json_object_extent.h"
#include "util/bounded_json.h"
#include "util/decimal.h"
#include "util/lossy_utf8.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

ContentLength read_content_length(std::string_view header_block) {
  ContentLength result;
  std::size_t start = 0;
  while (start <= header_block.size()) {
    std::size_t end = header_block.find('\n', start);
    if (end == std::string_view::npos) end = header_block.size();
    std::string_view line = header_block.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != 14 || !util::ascii_iequals(line.substr(0, colon), "content-length")) continue;
    std::optional<uint64_t> value = util::parse_unsigned_decimal(util::trim_blanks(line.substr(colon + 1)));
    if (!value || (result.length && *result.length != *value)) return ContentLength{false, std::nullopt};
    result.length = value;
  }
  return result;
}

FramingState RequestFraming::add(std::string_view chunk) {
  const std::size_t searched = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.append(chunk);
  if (!header_length_) {
    const std::size_t found = buffer_.find(kHeaderEnd, searched);
    if (found == std::string::npos) {
      return buffer_.size() > max_header_bytes_ + kHeaderEnd.size() - 1 ? FramingState::TooLarge
                                                                         : FramingState::NeedMore;
    }
    if (found > max_header_bytes_) return FramingState::TooLarge;
    header_length_ = found;
    ContentLength length = read_content_length(std::string_view(buffer_).substr(0, found));
    if (!length.valid) return FramingState::BadLength;
    content_length_ = length.length;
    if (content_length_ && *content_length_ > max_body_bytes_) return FramingState::TooLarge;
  }
  return check_body(chunk.size());
}

FramingState RequestFraming::check_body(std::size_t last_chunk_size) const {
  const std::size_t body_bytes = buffer_.size() - *header_length_ - kHeaderEnd.size();
  if (content_length_) return body_bytes >= *content_length_ ? FramingState::Complete : FramingState::NeedMore;
  if (body_bytes > max_body_bytes_) return FramingState::TooLarge;
  return last_chunk_size == kReceiveChunk ? FramingState::NeedMore : FramingState::Complete;
}

std::string request_body_text(std::string_view request) {
  const std::size_t header_end = request.find(kHeaderEnd);
  std::string_view body = header_end == std::string_view::npos ? request : request.substr(header_end + kHeaderEnd.size());
  std::string text = util::decode_utf8_lossy(body);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::string_view> pick_event_objects(std::string_view body) {
  static constexpr std::array<std::string_view, 3> kMarkers = {"AccessControllerEvent", "employeeNoString",
                                                               "serialNo"};
  std::vector<std::string_view> objects;
  std::size_t pos = 0;
  while ((pos = body.find('{', pos)) != std::string_view::npos) {
    std::optional<std::size_t> extent = json_object_extent(body.substr(pos));
    if (!extent) break;
    std::string_view object = body.substr(pos, *extent);
    for (std::string_view marker : kMarkers) {
      if (object.find(marker) != std::string_view::npos) {
        objects.push_back(object);
        break;
      }
    }
    pos += *extent;
  }
  return objects;
}

std::optional<int64_t> acknowledgement_serial(const std::vector<std::string_view>& objects) {
  for (std::string_view object : objects) {
    std::optional<nlohmann::json> value = util::parse_bounded_json(object);
    if (!value) continue;
    if (std::optional<int64_t> serial = serial_number_of(event_object_of(*value))) return serial;
  }
  return std::nullopt;
}

std::string listener_response(std::optional<int64_t> serial) {
  if (!serial) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  nlohmann::json ack = {{"RemoteCheck", {{"checkResult", "success"}, {"info", "OK"}, {"serialNo", *serial}}}};
  const std::string body = ack.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace palvex::hikvision
