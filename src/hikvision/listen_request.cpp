#include "hikvision/listen_request.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "hikvision/access_event.h"
#include "hikvision/handle_event.h"
#include "hikvision/json_object_extent.h"
#include "util/decimal.h"
#include "util/lossy_utf8.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// A chunk-size or trailer line longer than this is not chunked framing.
constexpr std::size_t kMaxChunkLine = 4096;
// What may stand between and after the JSON objects of a body without framing.
constexpr std::string_view kBodyPadding{" \t\r\n\0", 5};

// Calls `visit(name, value)` for each header line with a ':'.
template <class Visit>
void for_each_header(std::string_view header_block, Visit visit) {
  std::size_t start = 0;
  while (start <= header_block.size()) {
    std::size_t end = header_block.find('\n', start);
    if (end == std::string_view::npos) end = header_block.size();
    std::string_view line = header_block.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!visit(line.substr(0, colon), line.substr(colon + 1))) return;
  }
}

std::string_view without_trailing_nuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

ContentLength read_content_length(std::string_view header_block) {
  ContentLength result;
  for_each_header(header_block, [&](std::string_view name, std::string_view value) {
    if (name.size() != 14 || !util::ascii_iequals(name, "content-length")) return true;
    std::optional<uint64_t> parsed = util::parse_unsigned_decimal(util::trim_blanks(value));
    // Repeats are accepted while they agree: 10 and 10 give 10, but 10 and 12, or a value that
    // does not parse, make the whole result invalid.
    if (!parsed || (result.length && *result.length != *parsed)) {
      result = ContentLength{false, std::nullopt};
      return false;
    }
    result.length = parsed;
    return true;
  });
  return result;
}

std::optional<std::string_view> header_value(std::string_view header_block, std::string_view wanted) {
  std::optional<std::string_view> found;
  for_each_header(header_block, [&](std::string_view name, std::string_view value) {
    if (!util::ascii_iequals(util::trim_blanks(name), wanted)) return true;
    found = util::trim_blanks(value);
    return false;
  });
  return found;
}

// Resumes wherever the previous piece stopped: line_ keeps an unfinished line, remaining_ what is
// left of a chunk. "5\r\nhello\r\n0\r\n\r\n" goes Size (5), Data, DataEnd, Size (0), Trailer,
// Done. Bytes after Done are ignored, and Bad is final.
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty() && step_ != Step::Done && step_ != Step::Bad) {
    if (step_ == Step::Data) {
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, bytes.size()));
      out.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ == 0) step_ = Step::DataEnd;
      continue;
    }
    // Size, DataEnd and Trailer read one line at a time.
    const std::size_t end = bytes.find('\n');
    line_.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end));
    if (line_.size() > kMaxChunkLine) {
      step_ = Step::Bad;
      break;
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    std::string_view line = line_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (step_ == Step::Size) {
      std::string_view size = util::trim_blanks(line.substr(0, line.find(';')));
      uint64_t value = 0;
      auto [stop, error] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
      // The whole text before any ';' must be hexadecimal: "1a;x=1" is 26 bytes, but "0x10" stops
      // at the 'x' and is bad, as is a size too big for 64 bits.
      if (size.empty() || error != std::errc() || stop != size.data() + size.size()) {
        step_ = Step::Bad;
      } else {
        remaining_ = value;
        step_ = value == 0 ? Step::Trailer : Step::Data;
      }
    } else if (step_ == Step::DataEnd) {
      // Anything before the line end means the chunk was longer than its stated size.
      step_ = line.empty() ? Step::Size : Step::Bad;
    } else if (line.empty()) {  // Trailer: an empty line ends the body
      step_ = Step::Done;
    }
    // Comes last, because `line` is a view into line_.
    line_.clear();
  }
  if (step_ == Step::Bad) return State::Bad;
  return step_ == Step::Done ? State::Done : State::NeedMore;
}

FramingState RequestFraming::add(std::string_view chunk) {
  received_ += chunk.size();
  if (header_done_) return take_body(chunk);
  // The end mark may be split between pieces, so the search steps back three bytes: with 100 bytes
  // held that end in "\r\n\r", it starts at 97 and finds the mark once '\n' arrives.
  const std::size_t searched = header_.size() >= 3 ? header_.size() - 3 : 0;
  header_.append(chunk);
  const std::size_t found = header_.find(kHeaderEnd, searched);
  if (found == std::string::npos) {
    // Three bytes over the limit may still be the start of an end mark: at a limit of 16384, 16387
    // bytes can yet turn out to be a header of exactly 16384.
    return header_.size() > max_header_bytes_ + kHeaderEnd.size() - 1 ? FramingState::TooLarge
                                                                       : FramingState::NeedMore;
  }
  if (found > max_header_bytes_) return FramingState::TooLarge;
  // The first body bytes may arrive with the header; they are copied out before resize() cuts them
  // off.
  std::string rest = header_.substr(found + kHeaderEnd.size());
  header_.resize(found);
  header_.shrink_to_fit();
  header_done_ = true;
  if (FramingState started = start_body(header_); started != FramingState::NeedMore) return started;
  return take_body(rest);
}

FramingState RequestFraming::start_body(std::string_view header_block) {
  ContentLength length = read_content_length(header_block);
  if (!length.valid) return FramingState::BadLength;
  const std::optional<std::string_view> coding = header_value(header_block, "transfer-encoding");
  if (coding && util::ascii_lowercase(*coding).find("chunked") != std::string::npos) {
    // Both framings at once is how requests are smuggled: refuse it.
    if (length.length) return FramingState::BadLength;
    chunked_.emplace();
  }
  content_length_ = length.length;
  if (content_length_ && *content_length_ > max_body_bytes_) return FramingState::TooLarge;
  const std::optional<std::string_view> type = header_value(header_block, "content-type");
  if (type && util::ascii_lowercase(*type).find("multipart/") != std::string::npos) {
    boundary_ = stream_boundary_from_content_type(*type);
    multipart_.emplace(boundary_);
  } else if (content_length_) {
    // One allocation of the full length, already checked against the limit. held_bytes() counts
    // capacity, so the connection is charged for the whole body from here on.
    body_.reserve(static_cast<std::size_t>(*content_length_));
  }
  return complete() ? FramingState::Complete : FramingState::NeedMore;
}

FramingState RequestFraming::take_body(std::string_view bytes) {
  if (complete()) return FramingState::Complete;
  if (chunked_) {
    std::string decoded;
    const ChunkedDecoder::State state = chunked_->feed(bytes, decoded);
    if (state == ChunkedDecoder::State::Bad) return FramingState::BadLength;
    if (FramingState stored = store(decoded); stored == FramingState::TooLarge) return stored;
    chunked_done_ = state == ChunkedDecoder::State::Done;
  } else {
    if (content_length_) bytes = bytes.substr(0, static_cast<std::size_t>(*content_length_ - body_bytes_));
    if (FramingState stored = store(bytes); stored == FramingState::TooLarge) return stored;
  }
  if (awaits_close()) unframed_whole_ = multipart_ ? multipart_->closed() : unframed_body_whole();
  return complete() ? FramingState::Complete : FramingState::NeedMore;
}

// Scans on from the last whole object, so a body that grows by receives is
// read about once; an object beyond kMaxEventObjectBytes is not read anyway,
// and is not scanned for its end either.
bool RequestFraming::unframed_body_whole() {
  const std::string_view body = body_;
  const std::size_t last = body.find_last_not_of(kBodyPadding);
  if (last == std::string_view::npos || body[last] != '}') return false;
  for (;;) {
    const std::size_t start = body.find_first_not_of(kBodyPadding, whole_objects_end_);
    if (start == std::string_view::npos) return whole_objects_end_ > 0;
    if (body[start] != '{' || body.size() - start > kMaxEventObjectBytes) return false;
    const std::optional<std::size_t> extent = json_object_extent(body.substr(start));
    if (!extent) return false;
    whole_objects_end_ = start + *extent;
  }
}

FramingState RequestFraming::store(std::string_view decoded) {
  body_bytes_ += decoded.size();
  if (body_bytes_ > max_body_bytes_) return FramingState::TooLarge;
  if (multipart_) {
    for (std::string& part : multipart_->feed(decoded)) parts_.push_back(std::move(part));
  } else {
    body_.append(decoded);
  }
  return FramingState::NeedMore;
}

// Feeds a closing boundary, so that a last part whose own one did not arrive is still handed over.
// Afterwards multipart_ is gone and a second call does nothing; add() must not follow, as its
// bytes would go to body_, which json_texts() skips when there is a boundary.
void RequestFraming::finish() {
  if (!multipart_) return;
  for (std::string& part : multipart_->feed("\r\n--" + boundary_ + "--\r\n")) parts_.push_back(std::move(part));
  multipart_.reset();
}

bool RequestFraming::complete() const {
  if (!header_done_) return false;
  if (chunked_) return chunked_done_;
  if (!content_length_) return unframed_whole_;
  return body_bytes_ >= *content_length_;
}

// Capacities, not sizes: the budget is charged for memory taken, not for bytes in use.
std::size_t RequestFraming::held_bytes() const {
  std::size_t held = header_.capacity() + body_.capacity();
  if (multipart_) held += multipart_->buffered_bytes();
  for (const std::string& part : parts_) held += part.capacity();
  return held;
}

std::vector<std::string_view> RequestFraming::json_texts() const {
  std::vector<std::string_view> texts;
  auto keep = [&](std::string_view text) {
    text = without_trailing_nuls(text);
    // NULs at the end are tolerated, but a text with one inside is taken as binary, such as a
    // picture part, and left out.
    if (text.find('\0') == std::string_view::npos) texts.push_back(text);
  };
  if (!header_done_) {
    keep(header_);  // no header block: the whole request is the body
  } else if (!boundary_.empty()) {
    for (const std::string& part : parts_) keep(part);
  } else {
    keep(body_);
  }
  return texts;
}

std::vector<std::string_view> pick_event_objects(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kMarkers = {"AccessControllerEvent", "employeeNoString",
                                                               "serialNo"};
  std::vector<std::string_view> objects;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    std::optional<std::size_t> extent = json_object_extent(text.substr(pos));
    if (!extent) break;
    std::string_view object = text.substr(pos, *extent);
    for (std::string_view marker : kMarkers) {
      if (object.find(marker) != std::string_view::npos) {
        objects.push_back(object);
        break;
      }
    }
    // Jumps past the whole object, so nested ones are not picked again: in {"a":1}{"serialNo":7}
    // the first takes 7 bytes, has no marker, and the search goes on at 7.
    pos += *extent;
  }
  return objects;
}

RequestEvents read_request_events(const std::vector<std::string_view>& objects, std::size_t max_events) {
  RequestEvents events;
  std::size_t taken = 0;
  for (std::string_view object : objects) {
    // An object that is let through uses up a place even if it turns out to be no event. With
    // max_events 2 and five small objects, three are dropped unparsed.
    if (taken == max_events || object.size() > kMaxEventObjectBytes) {
      ++events.dropped;
      continue;
    }
    ++taken;
    std::string text = util::decode_utf8_lossy(object);
    std::optional<AccessEvent> event = parse_access_event(text);
    if (!event) continue;
    // Taken before the recordable check, so an event the desk does not store can still be
    // acknowledged. The first serial number found is the one replied with.
    if (!events.ack_serial) events.ack_serial = event->serial_no;
    if (is_recordable_push(*event)) events.to_record.push_back(std::move(text));
  }
  return events;
}

std::string listener_response(std::optional<int64_t> serial) {
  if (!serial) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  nlohmann::json ack = {{"RemoteCheck", {{"checkResult", "success"}, {"info", "OK"}, {"serialNo", *serial}}}};
  const std::string body = ack.dump();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Carries no RemoteCheck body, so it does not acknowledge the events that could not be stored.
std::string listener_unavailable_response() {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace palvex::hikvision
