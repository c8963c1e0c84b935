// The request handling of the event listener that needs no socket: reading
// the framing as bytes arrive (Content-Length, chunked, or until the sender
// stops), the JSON texts of a body (multipart bodies by their part
// headers), the event objects in them, and the answers the terminals expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hikvision/multipart.h"

namespace palvex::hikvision {

// Receives are at most this long.
inline constexpr std::size_t kReceiveChunk = 8192;
// A terminal sends one event per request and an alert stream part a few;
// more than this from one request are dropped (and counted in a WARN line).
inline constexpr std::size_t kMaxEventsPerRequest = 16;
// An event object is a few KiB; a larger "object" is not parsed at all, so a
// hostile body cannot make the desk build a huge JSON document.
inline constexpr std::size_t kMaxEventObjectBytes = 256 * 1024;

enum class FramingState {
  NeedMore,   // receive again
  Complete,   // the request is whole as its framing tells
  TooLarge,   // header block or body beyond its cap: close without answer
  BadLength,  // a Content-Length or chunk framing that cannot be read: close
};

// The chunked transfer coding, decoded as bytes arrive.
class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Bad };
  // Decodes `bytes`, appending the chunk data to `out`. Bytes after the
  // final chunk's trailer are ignored.
  State feed(std::string_view bytes, std::string& out);

 private:
  enum class Step { Size, Data, DataEnd, Trailer, Done, Bad };
  Step step_ = Step::Size;
  std::string line_;
  uint64_t remaining_ = 0;
};

// Collects one request. The body is framed by Content-Length, by the chunked
// coding, or else it lasts until the sender closes or pauses (finish()),
// unless what arrived is whole before that: a multipart body's closing
// delimiter, or complete JSON objects with nothing but blanks after them.
// A multipart body keeps only its JSON parts: picture parts pass through
// without being buffered.
class RequestFraming {
 public:
  RequestFraming(std::size_t max_header_bytes, std::size_t max_body_bytes)
      : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

  // Appends one received chunk and tells whether to go on reading.
  FramingState add(std::string_view chunk);
  // Reading has ended (complete, or the sender stopped): a multipart part
  // still open ends here, as if the closing boundary had come.
  void finish();

  // The header block has come and frames no body: only the sender's close,
  // a pause, or a body found whole ends the request.
  bool awaits_close() const { return header_done_ && !chunked_ && !content_length_; }

  // Bytes received so far, header block included.
  std::size_t received() const { return received_; }
  // Bytes this request keeps in memory now (the listener's budget counts them).
  std::size_t held_bytes() const;

  // The texts to look for event objects in: the body, or each JSON part of a
  // multipart body; each without its trailing NUL bytes. A text that still
  // holds a NUL after that is left out: its JSON would end before its bytes
  // do. Views into this object, valid until the next add().
  std::vector<std::string_view> json_texts() const;

 private:
  FramingState start_body(std::string_view header_block);
  FramingState take_body(std::string_view bytes);
  FramingState store(std::string_view decoded);
  bool unframed_body_whole();
  bool complete() const;

  std::size_t max_header_bytes_;
  std::size_t max_body_bytes_;
  std::size_t received_ = 0;
  std::string header_;  // until "\r\n\r\n" is found, then the header block
  bool header_done_ = false;
  std::optional<uint64_t> content_length_;
  std::optional<ChunkedDecoder> chunked_;
  bool chunked_done_ = false;
  uint64_t body_bytes_ = 0;  // decoded body bytes seen
  std::string body_;         // a plain body
  // Of a body without framing: where its whole JSON objects end so far, and
  // whether the body is whole.
  std::size_t whole_objects_end_ = 0;
  bool unframed_whole_ = false;
  std::optional<MultipartStreamReader> multipart_;
  std::string boundary_;
  std::vector<std::string> parts_;  // JSON parts of a multipart body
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

// The value of the first header line named `name` (any case), trimmed.
std::optional<std::string_view> header_value(std::string_view header_block, std::string_view name);

// The event objects of a text in order: each top-level '{...}' that
// mentions "AccessControllerEvent", "employeeNoString" or "serialNo". The
// scan stops at the first object that does not close.
std::vector<std::string_view> pick_event_objects(std::string_view text);

// What the event objects of one request come to.
struct RequestEvents {
  // The first object with an integer "serialNo": the serial to acknowledge.
  std::optional<int64_t> ack_serial;
  // The objects to record (access attempts with a person), as UTF-8 text
  // with invalid sequences replaced; at most `max_events`.
  std::vector<std::string> to_record;
  // Objects beyond `max_events` or kMaxEventObjectBytes, left unread.
  std::size_t dropped = 0;
};
RequestEvents read_request_events(const std::vector<std::string_view>& objects,
                                  std::size_t max_events = kMaxEventsPerRequest);

// The whole response: the RemoteCheck acknowledgement for a serial number,
// else the empty 200 response.
std::string listener_response(std::optional<int64_t> serial);

// The answer when the events could not be stored: the terminal sends again.
std::string listener_unavailable_response();

}  // namespace palvex::hikvision
