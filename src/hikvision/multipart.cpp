#include "hikvision/multipart.h"

#include <algorithm>

#include "util/decimal.h"
#include "util/text.h"

namespace palvex::hikvision {

namespace {

std::optional<uint64_t> parse_length(std::string_view text) {
  text = util::trim_blanks(text);
  // Eighteen digits stay below 10^18 and so fit in 64 bits. A longer text yields no length, and
  // the part then ends at the next delimiter.
  if (text.size() > 18) return std::nullopt;
  return util::parse_unsigned_decimal(text);
}

bool starts_like_json(std::string_view body) {
  body = util::trim_blanks(body);
  return !body.empty() && body.front() == '{';
}

}  // namespace

std::string stream_boundary_from_content_type(std::string_view content_type) {
  const std::string lower = util::ascii_lowercase(content_type);
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) return std::string(kDefaultStreamBoundary);
  // The offset comes from the lowercased copy but cuts the original, so the boundary keeps its
  // case: `Boundary="AbC"; x=1` gives AbC.
  std::string_view value = content_type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  value = util::trim_blanks(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::string(kDefaultStreamBoundary);
  return std::string(value);
}

MultipartStreamReader::MultipartStreamReader(std::string boundary) : delimiter_("--" + std::move(boundary)) {}

std::vector<std::string> MultipartStreamReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> out;
  while (step(out)) {
  }
  return out;
}

bool MultipartStreamReader::step(std::vector<std::string>& out) {
  switch (state_) {
    case State::SeekBoundary:
      return seek_boundary();
    case State::BoundaryLine:
      return finish_boundary_line();
    case State::Headers:
      return read_headers();
    case State::Body:
      return read_body(out);
  }
  return false;
}

// Anything before a delimiter (preamble, the line end after a part) is noise.
bool MultipartStreamReader::seek_boundary() {
  const std::size_t at = buffer_.find(delimiter_);
  if (at == std::string::npos) {
    const std::size_t keep = delimiter_.size() - 1;
    if (buffer_.size() > keep) drop(buffer_.size() - keep);
    return false;
  }
  delimiter_at_line_start_ = at == 0 ? at_line_start_ : buffer_[at - 1] == '\n';
  drop(at + delimiter_.size());
  state_ = State::BoundaryLine;
  return true;
}

void MultipartStreamReader::drop(std::size_t count) {
  if (count == 0) return;
  at_line_start_ = buffer_[count - 1] == '\n';
  buffer_.erase(0, count);
}

// The rest of the delimiter line: a line end, or "--" for the closing one.
bool MultipartStreamReader::finish_boundary_line() {
  // The closing delimiter counts as soon as its "--" is there: nothing after
  // it (a line end, an epilogue) belongs to any part. Only at a line start is
  // it one: elsewhere the same bytes may be a picture's.
  if (buffer_.compare(0, 2, "--") == 0 && delimiter_at_line_start_) closed_ = true;
  const std::size_t end = buffer_.find('\n');
  if (end == std::string::npos) {
    if (buffer_.size() <= kMaxPartHeaderBytes) return false;
    state_ = State::SeekBoundary;  // framing lost: look for the next part
    return true;
  }
  const bool closing = buffer_.compare(0, 2, "--") == 0;
  drop(end + 1);
  state_ = closing ? State::SeekBoundary : State::Headers;
  return true;
}

bool MultipartStreamReader::read_headers() {
  std::size_t line_start = 0;
  while (true) {
    const std::size_t end = buffer_.find('\n', line_start);
    if (end == std::string::npos) {
      if (buffer_.size() <= kMaxPartHeaderBytes) return false;
      state_ = State::SeekBoundary;  // framing lost: look for the next part
      return true;
    }
    std::string_view line(buffer_.data() + line_start, end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      const std::string headers = buffer_.substr(0, line_start);
      drop(end + 1);
      start_part_body(headers);
      state_ = State::Body;
      return true;
    }
    line_start = end + 1;
  }
}

void MultipartStreamReader::start_part_body(std::string_view headers) {
  part_is_json_ = false;
  part_type_known_ = false;
  part_remaining_.reset();
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = util::ascii_lowercase(util::trim_blanks(line.substr(0, colon)));
    const std::string_view value = util::trim_blanks(line.substr(colon + 1));
    if (name == "content-type") {
      part_type_known_ = true;
      part_is_json_ = util::ascii_lowercase(value).find("json") != std::string::npos;
    } else if (name == "content-length") {
      part_remaining_ = parse_length(value);
    }
  }
  // A JSON part too large to be an event is skipped like a picture.
  if (part_remaining_ && *part_remaining_ > kMaxJsonPartBytes) {
    // Both flags matter: read_body() also keeps a part whose type is unknown.
    part_type_known_ = true;
    part_is_json_ = false;
  }
}

bool MultipartStreamReader::read_body(std::vector<std::string>& out) {
  const bool keep = part_is_json_ || !part_type_known_;
  if (part_remaining_) {
    if (keep) {
      if (buffer_.size() < *part_remaining_) return false;
      std::string body = buffer_.substr(0, *part_remaining_);
      drop(*part_remaining_);
      at_line_start_ = true;  // the length ends the part: no data can follow
      end_part(out, std::move(body));
      return true;
    }
    const uint64_t take = std::min<uint64_t>(*part_remaining_, buffer_.size());
    drop(take);
    *part_remaining_ -= take;
    if (*part_remaining_ > 0) return false;
    at_line_start_ = true;
    end_part(out, {});
    return true;
  }
  // No length: the part ends where the next delimiter begins.
  const std::size_t at = buffer_.find(delimiter_);
  if (at == std::string::npos) {
    const std::size_t tail = delimiter_.size() + 1;
    if ((!keep || buffer_.size() > kMaxJsonPartBytes) && buffer_.size() > tail) {
      drop(buffer_.size() - tail);
      part_type_known_ = true;
      part_is_json_ = false;
    }
    return false;
  }
  std::string body = keep ? buffer_.substr(0, at) : std::string();
  drop(at);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (!body.empty() && body.back() == '\r') body.pop_back();
  end_part(out, std::move(body));
  return true;
}

void MultipartStreamReader::end_part(std::vector<std::string>& out, std::string body) {
  // A declared type decides alone; the look at the first character serves only parts that declared
  // none.
  const bool json = part_type_known_ ? part_is_json_ : starts_like_json(body);
  if (json) out.push_back(std::move(body));
  state_ = State::SeekBoundary;
}

}  // namespace palvex::hikvision
