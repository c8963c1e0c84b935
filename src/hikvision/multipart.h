// Framing of a terminal's endless multipart alert stream. Parts are found by
// their boundary lines and read by their own headers (Content-Type,
// Content-Length), so the bytes of a picture part are skipped as a whole and
// can never be mistaken for, or swallow, an event object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvex::hikvision {

// The boundary the terminals use when the response does not name one.
inline constexpr std::string_view kDefaultStreamBoundary = "MIME_boundary";
// A JSON part larger than this is dropped unread (an event is a few KiB).
inline constexpr std::size_t kMaxJsonPartBytes = 2'000'000;
// Header lines of one part beyond this size mean the framing is lost.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

// The boundary named by a Content-Type value such as
// `multipart/mixed; boundary="MIME_boundary"`; the default when none is named.
std::string stream_boundary_from_content_type(std::string_view content_type);

// Incremental reader of one connection's stream. Feed it the body bytes as
// they arrive, split anywhere; it hands back the body of every complete JSON
// part. Non-JSON parts (pictures, text heartbeats) are skipped unbuffered.
class MultipartStreamReader {
 public:
  explicit MultipartStreamReader(std::string boundary = std::string(kDefaultStreamBoundary));

  // Consumes `bytes` and returns the JSON part bodies completed by them, in
  // stream order.
  std::vector<std::string> feed(std::string_view bytes);

  // Bytes held while waiting for the rest of a boundary, header or JSON part.
  std::size_t buffered_bytes() const { return buffer_.size(); }

  // True once the closing delimiter ("--" + boundary + "--") has been read
  // at a line start: a body without a length is whole then.
  bool closed() const { return closed_; }

 private:
  enum class State { SeekBoundary, BoundaryLine, Headers, Body };

  bool step(std::vector<std::string>& out);
  bool seek_boundary();
  bool finish_boundary_line();
  bool read_headers();
  bool read_body(std::vector<std::string>& out);
  // Takes `count` bytes off the front of the buffer.
  void drop(std::size_t count);
  void start_part_body(std::string_view headers);
  void end_part(std::vector<std::string>& out, std::string body);

  std::string delimiter_;  // "--" + boundary
  std::string buffer_;
  State state_ = State::SeekBoundary;
  bool at_line_start_ = true;            // the buffer's first byte begins a line
  bool delimiter_at_line_start_ = false;  // of the delimiter just read
  bool closed_ = false;
  // The part being read.
  bool part_is_json_ = false;
  bool part_type_known_ = false;
  std::optional<uint64_t> part_remaining_;  // from Content-Length
};

}  // namespace palvex::hikvision
