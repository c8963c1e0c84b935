#include "hikvision/listen_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvex::hikvision {
namespace {

TEST(ReadContentLength, IsStrictAboutNameAndValue) {
  struct Case {
    std::string header;
    bool valid;
    std::optional<uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"POST /palvex/event HTTP/1.1\r\nContent-Length: 120", true, 120},
      {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:7\r\nHost: x", true, 7},
      {"POST / HTTP/1.1\nContent-Length:\t 9 \r", true, 9},
      {"POST / HTTP/1.1\r\nHost: x", true, std::nullopt},
      {"POST / HTTP/1.1\r\n Content-Length: 5", true, std::nullopt},  // not the header's name
      {"POST / HTTP/1.1\r\nX-Content-Length: 5", true, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5", true, 5},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: +5", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: -5", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: ", false, std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", false, std::nullopt},
  };
  for (const Case& c : cases) {
    ContentLength length = read_content_length(c.header);
    EXPECT_EQ(length.valid, c.valid) << c.header;
    EXPECT_EQ(length.length, c.length) << c.header;
  }
}

constexpr std::size_t kHeaderCap = 16 * 1024;
constexpr std::size_t kBodyCap = 2 * 1024 * 1024;

TEST(RequestFraming, WaitsForTheAnnouncedBodyAcrossChunks) {
  RequestFraming framing(kHeaderCap, kBodyCap);
  EXPECT_EQ(framing.add("POST / HTTP/1.1\r\nContent-Len"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("gth: 10\r"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("\n\r"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("\n{\"a\":"), FramingState::NeedMore);  // header end split across chunks
  EXPECT_EQ(framing.add("12345"), FramingState::Complete);
  EXPECT_EQ(framing.bytes(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\":12345");
}

TEST(RequestFraming, WithoutLengthAShortReceiveEndsTheRequest) {
  RequestFraming short_one(kHeaderCap, kBodyCap);
  EXPECT_EQ(short_one.add("POST / HTTP/1.1\r\n\r\n{\"serialNo\":1}"), FramingState::Complete);

  RequestFraming full_chunks(kHeaderCap, kBodyCap);
  std::string first = "POST / HTTP/1.1\r\n\r\n";
  first.resize(kReceiveChunk, 'x');
  EXPECT_EQ(full_chunks.add(first), FramingState::NeedMore);
  EXPECT_EQ(full_chunks.add("tail"), FramingState::Complete);
}

TEST(RequestFraming, RefusesOversizeAndBadlyFramedRequests) {
  RequestFraming long_header(kHeaderCap, kBodyCap);
  FramingState state = FramingState::NeedMore;
  std::string chunk(kReceiveChunk, 'h');
  for (int i = 0; i < 3 && state == FramingState::NeedMore; ++i) state = long_header.add(chunk);
  EXPECT_EQ(state, FramingState::TooLarge);

  RequestFraming big_body(kHeaderCap, kBodyCap);
  EXPECT_EQ(big_body.add("POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n"), FramingState::TooLarge);

  RequestFraming exact_cap(kHeaderCap, kBodyCap);
  EXPECT_EQ(exact_cap.add("POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n"), FramingState::NeedMore);

  RequestFraming endless(kHeaderCap, 3 * kReceiveChunk);
  state = endless.add("POST / HTTP/1.1\r\n\r\n");
  std::string full(kReceiveChunk, 'b');
  while (state == FramingState::Complete || state == FramingState::NeedMore) {
    state = endless.add(full);
    if (endless.bytes().size() > 10 * kReceiveChunk) break;
  }
  EXPECT_EQ(state, FramingState::TooLarge);

  RequestFraming bad(kHeaderCap, kBodyCap);
  EXPECT_EQ(bad.add("POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"), FramingState::BadLength);
}

TEST(RequestBodyText, TakesTheTextAfterTheHeaderBlock) {
  EXPECT_EQ(request_body_text("POST / HTTP/1.1\r\nA: b\r\n\r\n{\"x\":1}\r\n\r\nmore"), "{\"x\":1}\r\n\r\nmore");
  EXPECT_EQ(request_body_text(std::string("{\"x\":1}\0\0", 9)), "{\"x\":1}");
  EXPECT_EQ(request_body_text("H\r\n\r\nJos\xE9!"), "Jos\xEF\xBF\xBD!");
}

TEST(PickEventObjects, KeepsMarkedTopLevelObjectsInOrder) {
  const std::string body =
      "--boundary\r\nContent-Type: application/json\r\n\r\n"
      R"({"heartBeat":{"x":1}})"
      R"({"AccessControllerEvent":{"serialNo":77,"name":"a{b}\"c"}})"
      "\r\n--boundary\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8 junk } ] "
      R"({"employeeNoString":"5"})"
      " {\"serialNo\":1";  // cut off: ends the scan
  std::string text = request_body_text("H\r\n\r\n" + body);
  std::vector<std::string_view> objects = pick_event_objects(text);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], R"({"AccessControllerEvent":{"serialNo":77,"name":"a{b}\"c"}})");
  EXPECT_EQ(objects[1], R"({"employeeNoString":"5"})");
  EXPECT_EQ(acknowledgement_serial(objects), 77);
}

TEST(PickEventObjects, AnIncompleteObjectHidesLaterOnes) {
  std::vector<std::string_view> objects = pick_event_objects(R"(x { "a": "unclosed  {"serialNo":1})");
  EXPECT_TRUE(objects.empty());
}

TEST(AcknowledgementSerial, TakesTheFirstIntegerSerial) {
  EXPECT_EQ(acknowledgement_serial({R"({"employeeNoString":"1"})", "{serialNo broken}", R"({"serialNo":"3"})",
                                    R"({"serialNo":4.5})", R"({"AccessControllerEvent":{"serialNo":9}})",
                                    R"({"serialNo":10})"}),
            9);
  EXPECT_EQ(acknowledgement_serial({R"({"serialNo":9223372036854775808})"}), std::nullopt);
  EXPECT_EQ(acknowledgement_serial({}), std::nullopt);
}

TEST(ListenerResponse, IsExactlyWhatTheTerminalsExpect) {
  EXPECT_EQ(listener_response(std::nullopt), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string body = R"({"RemoteCheck":{"checkResult":"success","info":"OK","serialNo":-77}})";
  EXPECT_EQ(listener_response(-77), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace palvex::hikvision
