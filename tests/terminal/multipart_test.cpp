/*
 * Tests a reader that takes a multipart stream in arbitrary pieces and returns the bodies of its
 * JSON parts. The helpers build one sample stream mixing JSON, pictures and text, with and without
 * lengths, and feed it cut at chosen offsets. Because the expected list is the same for each way
 * of cutting, state carried between feeds must not depend on where a network read ends. The
 * remaining tests look at timing, memory use, size limits and the boundary name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hikvision/multipart.h"

namespace palvex::hikvision {
namespace {

// An empty content type leaves that header out. Without a length, the end of the part can only be
// found from the next boundary.
std::string part(std::string_view content_type, std::string_view body, bool with_length = true) {
  std::string out = "--MIME_boundary\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  out += "\r\n";
  return out;
}

// A picture whose bytes look like JSON, an event, even a boundary: framed by
// its length, none of it may surface.
std::string jpeg_like_blob() {
  std::string blob = "\xFF\xD8\xFF\xE0";
  blob += "{\"AccessControllerEvent\":{\"employeeNoString\":\"666\"";  // never closed
  // Built by count, because a literal converted from a C string would end at its first zero byte.
  blob += std::string(300, '\x00');
  blob += "\r\n--MIME_boundary\r\nContent-Type: application/json\r\n\r\n{\"fake\":1}";
  blob += "{{{{";
  blob += "\xFF\xD9";
  return blob;
}

const std::string kEvent =
    R"({"ipAddress":"127.0.0.1","eventType":"AccessControllerEvent","AccessControllerEvent":{"employeeNoString":"1234","serialNo":77,"name":"Ana {B}"}})";
const std::string kHeartbeat = R"({"ipAddress":"127.0.0.1","eventType":"heartBeat","eventState":"active"})";

std::string sample_stream() {
  return part("application/json; charset=\"UTF-8\"", kHeartbeat) + part("image/jpeg", jpeg_like_blob()) +
         part("application/json", kEvent) + part("text/plain", "Heartbeat") +
         part("application/json", kHeartbeat, false) + part("image/jpeg", "\xFF\xD8{\"x\":\x01 no length", false) +
         part("application/json", kEvent, false) + part("", kEvent) + "--MIME_boundary";
}

// Five of the eight parts are expected. Both pictures and the plain text are dropped, while the
// event without a Content-Type is still returned.
const std::vector<std::string> kExpected = {kHeartbeat, kEvent, kHeartbeat, kEvent, kEvent};

// Cuts are offsets into the stream in ascending order. The stream size is added as the last cut so
// the remainder is fed too; a cut at 0 or at the end gives an empty feed, which must do no harm.
std::vector<std::string> feed_in_chunks(const std::string& stream, std::vector<std::size_t> cuts) {
  MultipartStreamReader reader;
  std::vector<std::string> parts;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    for (auto& p : reader.feed(std::string_view(stream).substr(from, cut - from))) parts.push_back(std::move(p));
    from = cut;
  }
  return parts;
}

TEST(MultipartStreamReaderTest, SameJsonPartsWhereverTheStreamIsSplit) {
  const std::string stream = sample_stream();
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ASSERT_EQ(feed_in_chunks(stream, {cut}), kExpected) << "split at byte " << cut;
  }
}

TEST(MultipartStreamReaderTest, ByteByByteFeedGivesTheSameParts) {
  const std::string stream = sample_stream();
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(feed_in_chunks(stream, cuts), kExpected);
}

TEST(MultipartStreamReaderTest, PartsAreHandedOutAsSoonAsTheyAreComplete) {
  MultipartStreamReader reader;
  EXPECT_TRUE(reader.feed("preamble noise {\"not\":\"a part\"}\r\n").empty());
  const std::string event_part = part("application/json", kEvent);
  auto first = reader.feed(event_part);
  // The part is returned by the same feed that completes it, without waiting for a following
  // boundary.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], kEvent);
  // A huge picture is skipped without being held.
  const std::string picture(500'000, '{');
  std::string head = "--MIME_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                     std::to_string(picture.size()) + "\r\n\r\n";
  EXPECT_TRUE(reader.feed(head + picture.substr(0, 250'000)).empty());
  // About 250,000 picture bytes have gone in by now, yet under 1,024 may be held. The next feed
  // continues the skip from the middle of the picture.
  EXPECT_LT(reader.buffered_bytes(), 1024u);
  auto after = reader.feed(picture.substr(250'000) + "\r\n" + event_part);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], kEvent);
}

TEST(MultipartStreamReaderTest, OversizedJsonPartIsSkippedAndTheNextOneRead) {
  MultipartStreamReader reader;
  // The wrapper adds 8 bytes to kMaxJsonPartBytes, so the body is just over the limit.
  std::string big = "{\"a\":\"" + std::string(kMaxJsonPartBytes, 'x') + "\"}";
  auto parts = reader.feed(part("application/json", big) + part("application/json", kEvent));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], kEvent);
}

// The parameter name matches in either case, quotes are removed, a semicolon ends the value, and
// MIME_boundary is used if none is named. The line break before the closing boundary is not part
// of the body.
TEST(MultipartStreamReaderTest, HonoursTheBoundaryTheResponseNames) {
  EXPECT_EQ(stream_boundary_from_content_type("multipart/mixed; boundary=\"abc123\""), "abc123");
  EXPECT_EQ(stream_boundary_from_content_type("multipart/mixed;Boundary=xyz; charset=utf-8"), "xyz");
  EXPECT_EQ(stream_boundary_from_content_type("multipart/mixed"), "MIME_boundary");
  MultipartStreamReader reader("abc123");
  auto parts = reader.feed("--abc123\r\nContent-Type: application/json\r\n\r\n" + kEvent + "\r\n--abc123--\r\n");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], kEvent);
}

}  // namespace
}  // namespace palvex::hikvision
