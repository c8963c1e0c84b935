// The request handling of the event listener that needs no socket: reading
// the framing as bytes arrive, picking the event objects out of a body, and
// the two responses the terminals expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvex::hikvision {

// Receives are at most this long; a full one means more may be waiting.
inline constexpr std::size_t kReceiveChunk = 8192;

enum class FramingState {
  NeedMore,   // receive again
  Complete,   // the request is whole (or as whole as its framing tells)
  TooLarge,   // header block or body beyond its cap: close without answer
  BadLength,  // a Content-Length that is not a plain decimal number: close
};

// Collects one request. The framing is read from the header block's
// Content-Length; without one a short receive ends the request.
class RequestFraming {
 public:
  RequestFraming(std::size_t max_header_bytes, std::size_t max_body_bytes)
      : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

  // Appends one received chunk (at most kReceiveChunk bytes) and tells
  // whether to go on reading.
  FramingState add(std::string_view chunk);

  // Every byte received so far.
  const std::string& bytes() const { return buffer_; }

 private:
  FramingState check_body(std::size_t last_chunk_size) const;

  std::size_t max_header_bytes_;
  std::size_t max_body_bytes_;
  std::string buffer_;
  std::optional<std::size_t> header_length_;   // bytes before "\r\n\r\n", once found
  std::optional<uint64_t> content_length_;
};

// The Content-Length of a header block (lines split at "\n", a trailing "\r"
// dropped): a line whose name before the first ':' is exactly
// "content-length" in any case. None when there is no such line. A value
// that is not one or more ASCII digits (after trimming), overflows, or
// disagrees with another Content-Length line is an error (the bool is false).
struct ContentLength {
  bool valid = true;
  std::optional<uint64_t> length;
};
ContentLength read_content_length(std::string_view header_block);

// The body of a request as text: the bytes after the first "\r\n\r\n" (all
// of them when there is none), decoded as UTF-8 with invalid sequences
// replaced, NUL characters at its end removed.
std::string request_body_text(std::string_view request);

// The event objects of a body in order: each top-level '{...}' that
// mentions "AccessControllerEvent", "employeeNoString" or "serialNo". The
// scan stops at the first object that does not close.
std::vector<std::string_view> pick_event_objects(std::string_view body);

// The serial number to acknowledge: the first object whose event object has
// an integer "serialNo" within the signed 64-bit range.
std::optional<int64_t> acknowledgement_serial(const std::vector<std::string_view>& objects);

// The whole response: the RemoteCheck acknowledgement for a serial number,
// else the empty 200 response.
std::string listener_response(std::optional<int64_t> serial);

}  // namespace palvex::hikvision
