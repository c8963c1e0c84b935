#include "hikvision/listen_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvex::hikvision {
namespace {

TEST(ReadContentLength, IsStrictAboutNameAndValue) {
  // A valid result without a length means that the header is absent; an invalid one means that it
  // is there but cannot be used.
  struct Case {
    std::string header;
    bool valid;
    std::optional<uint64_t> length;
  };
  // Repeated headers are accepted if they agree, so 5 and 5 give 5, while 5 and 6 are invalid. The
  // last value is 2^64, one more than uint64_t can hold, and must be refused rather than wrapped
  // to 0.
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
// This is 2097152 bytes. The oversize test writes that number and the next one out in its headers,
// so a new cap means new headers there.
constexpr std::size_t kBodyCap = 2 * 1024 * 1024;

TEST(RequestFraming, WaitsForTheAnnouncedBodyAcrossChunks) {
  RequestFraming framing(kHeaderCap, kBodyCap);
  EXPECT_EQ(framing.add("POST / HTTP/1.1\r\nContent-Len"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("gth: 10\r"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("\n\r"), FramingState::NeedMore);
  EXPECT_EQ(framing.add("\n{\"a\":"), FramingState::NeedMore);  // header end split across chunks
  EXPECT_EQ(framing.add("12345"), FramingState::Complete);
  // The ten announced bytes are handed over although their object is never closed: completeness
  // here is a matter of length, not of JSON.
  EXPECT_EQ(framing.json_texts(), std::vector<std::string_view>{"{\"a\":12345"});
  // Header and body bytes both count: 28 + 8 + 2 + 6 + 5 = 49.
  EXPECT_EQ(framing.received(), 49u);
}

TEST(RequestFraming, WithoutLengthTheBodyEndsWhenWhatArrivedIsWhole) {
  // A short receive is no end: the body may come in a later write. It is
  // whole once it holds complete objects and nothing after them but blanks,
  // or a multipart body's closing delimiter.
  const std::string header = "POST / HTTP/1.1\r\n\r\n";
  const std::string multipart_header = "POST / HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n";
  const std::string part = "--b1\r\nContent-Type: application/json\r\n\r\n{\"serialNo\":3}\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<FramingState> states;
  };
  using enum FramingState;
  const std::vector<Case> cases = {
      {"one object", {header, "{\"serialNo\":1}"}, {NeedMore, Complete}},
      {"in one receive, padded", {header + "\r\n{\"serialNo\":1}\r\n\t" + std::string(2, '\0')}, {Complete}},
      {"object split", {header + "{\"serialNo\":", "1}"}, {NeedMore, Complete}},
      {"brace inside a string", {header + "{\"name\":\"}\"", ",\"serialNo\":1}"}, {NeedMore, Complete}},
      {"two objects, the second open", {header + "{\"a\":1}{\"b\"", ":2}"}, {NeedMore, Complete}},
      {"text after the object", {header + "{\"a\":1} tail"}, {NeedMore}},
      {"text before the object", {header + "hello {\"a\":1}"}, {NeedMore}},
      {"no body", {header}, {NeedMore}},
      {"multipart, closing delimiter", {multipart_header + part + "--b1--\r\n"}, {Complete}},
      {"multipart, delimiter split", {multipart_header + part + "--b", "1-", "-"}, {NeedMore, NeedMore, Complete}},
      {"multipart, next part only", {multipart_header + part + "--b1\r\n"}, {NeedMore}},
      // Only a delimiter at a line start closes the body: the same bytes
      // inside a picture's data do not, nor do they hide the real one.
      {"multipart, boundary text inside a picture",
       {multipart_header + "--b1\r\nContent-Type: image/jpeg\r\n\r\nJFIF--b1--\r\n", part + "--b1--\r\n"},
       {NeedMore, Complete}},
      {"multipart, closing delimiter right after a part of known length",
       {multipart_header + "--b1\r\nContent-Length: 4\r\n\r\nJFIF--b1--"}, {Complete}},
  };
  for (const Case& c : cases) {
    RequestFraming framing(kHeaderCap, kBodyCap);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(framing.add(c.pieces[i]), c.states[i]) << c.what << ", piece " << i;
      EXPECT_TRUE(framing.awaits_close()) << c.what;
    }
  }
  RequestFraming framing(kHeaderCap, kBodyCap);
  ASSERT_EQ(framing.add(header + "{\"serialNo\":1}\r\n"), Complete);
  EXPECT_EQ(framing.json_texts(), std::vector<std::string_view>{"{\"serialNo\":1}\r\n"});

  RequestFraming framed(kHeaderCap, kBodyCap);
  ASSERT_EQ(framed.add("POST / HTTP/1.1\r\nContent-Length: 30\r\n\r\n{\"serialNo\":1}"), NeedMore);
  EXPECT_FALSE(framed.awaits_close());  // its length frames it, whole objects or not
}

TEST(RequestFraming, ReadsAChunkedBodySplitAnywhere) {
  // Chunk sizes are hexadecimal: 7, then A for ten bytes, then 1, which join to the 18 bytes of
  // {"serialNo":12345}. The extension after the first size and the trailer line must not leak into
  // the body.
  const std::string request =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7;name=x\r\n{\"seria\r\n"
      "A\r\nlNo\":12345\r\n"
      "1\r\n}\r\n"
      "0\r\nX-Trailer: y\r\n\r\n";
  // Tries each split into two pieces. Even with just the last byte missing the state must be
  // NeedMore, because the blank line after the trailer ends the request, not the zero-size chunk.
  for (std::size_t cut = 1; cut < request.size(); ++cut) {
    RequestFraming framing(kHeaderCap, kBodyCap);
    const FramingState first = framing.add(request.substr(0, cut));
    ASSERT_EQ(first, FramingState::NeedMore) << cut;
    ASSERT_EQ(framing.add(request.substr(cut)), FramingState::Complete) << cut;
    EXPECT_EQ(framing.json_texts(), std::vector<std::string_view>{"{\"serialNo\":12345}"}) << cut;
  }
  // In the second case the size says 1, so b stands where the line end is due. In the third, two
  // ways of framing would compete for where the body ends.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"no line end after data", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"},
      {"with a length too", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& [what, text] : bad) {
    RequestFraming framing(kHeaderCap, kBodyCap);
    EXPECT_EQ(framing.add(text), FramingState::BadLength) << what;
  }
  // Hexadecimal 65 is 101, one byte over this cap of 100.
  RequestFraming huge(kHeaderCap, 100);
  EXPECT_EQ(huge.add("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'a')),
            FramingState::TooLarge);
}

TEST(RequestFraming, KeepsOnlyTheJsonPartsOfAMultipartBody) {
  // The picture comes first and holds a '{' that never closes.
  const std::string json = R"({"AccessControllerEvent":{"serialNo":77}})";
  // The picture carries a decoy serial 5. Scanned together with the rest, its open brace would
  // hide the real event behind it, so the parts have to be told apart first.
  const std::string picture = "\xFF\xD8{ \"serialNo\": 5 " + std::string(30000, 'p');
  const std::string body = "--MIME_boundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(picture.size()) + "\r\n\r\n" + picture +
                           "\r\n--MIME_boundary\r\nContent-Type: application/json\r\n\r\n" + json +
                           "\r\n--MIME_boundary--\r\n";
  RequestFraming framing(kHeaderCap, kBodyCap);
  EXPECT_EQ(framing.add("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=MIME_boundary\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
            FramingState::NeedMore);
  for (std::size_t at = 0; at < body.size(); at += kReceiveChunk) framing.add(body.substr(at, kReceiveChunk));
  EXPECT_LT(framing.held_bytes(), picture.size());  // the picture was never held whole
  framing.finish();
  EXPECT_EQ(framing.json_texts(), std::vector<std::string_view>{json});
}

TEST(RequestFraming, AMultipartBodyCutBeforeItsClosingBoundaryKeepsItsLastPart) {
  const std::string json = R"({"AccessControllerEvent":{"serialNo":78}})";
  RequestFraming framing(kHeaderCap, kBodyCap);
  framing.add("POST / HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n\r\n" + json);
  // No boundary follows the JSON, so its part is still open when the bytes stop, and finish() has
  // to close it. The part also has no Content-Type, which does not exclude it.
  framing.finish();
  EXPECT_EQ(framing.json_texts(), std::vector<std::string_view>{json});
}

TEST(RequestFraming, LeavesOutATextWhoseJsonEndsBeforeItsBytes) {
  const std::string event = R"({"serialNo":1,"employeeNoString":"5"})";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string_view> texts;
  };
  // A text is kept if nothing but NULs follows its object; otherwise it is dropped whole, not cut
  // at the NUL. In the last case the cut at 10 falls right after {"serialNo, so the NUL sits
  // inside a key. The expected views point into event, which must outlive them.
  const std::vector<Case> cases = {
      {"trailing NULs are padding", event + std::string(3, '\0'), {event}},
      {"a NUL and then more", event + std::string(1, '\0') + "{\"serialNo\":2}", {}},
      {"a NUL inside", event.substr(0, 10) + std::string(1, '\0') + event.substr(10), {}},
  };
  for (const Case& c : cases) {
    RequestFraming framing(kHeaderCap, kBodyCap);
    EXPECT_EQ(framing.add("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body),
              FramingState::Complete)
        << c.what;
    EXPECT_EQ(framing.json_texts(), c.texts) << c.what;
  }
}

TEST(RequestFraming, RefusesOversizeAndBadlyFramedRequests) {
  RequestFraming long_header(kHeaderCap, kBodyCap);
  FramingState state = FramingState::NeedMore;
  std::string chunk(kReceiveChunk, 'h');
  // No blank line ever ends this header, so the header cap has to stop it by the third chunk.
  for (int i = 0; i < 3 && state == FramingState::NeedMore; ++i) state = long_header.add(chunk);
  EXPECT_EQ(state, FramingState::TooLarge);

  RequestFraming big_body(kHeaderCap, kBodyCap);
  // One byte over the cap is refused on the announcement alone, before any body byte arrives.
  EXPECT_EQ(big_body.add("POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n"), FramingState::TooLarge);

  RequestFraming exact_cap(kHeaderCap, kBodyCap);
  EXPECT_EQ(exact_cap.add("POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n"), FramingState::NeedMore);

  // Without a length the cap applies to what arrives: three full chunks fill it exactly and the
  // fourth exceeds it. The limit of ten rounds only keeps a failing test from looping on.
  RequestFraming endless(kHeaderCap, 3 * kReceiveChunk);
  state = endless.add("POST / HTTP/1.1\r\n\r\n");
  std::string full(kReceiveChunk, 'b');
  for (int i = 0; i < 10 && state == FramingState::NeedMore; ++i) state = endless.add(full);
  EXPECT_EQ(state, FramingState::TooLarge);

  RequestFraming bad(kHeaderCap, kBodyCap);
  EXPECT_EQ(bad.add("POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"), FramingState::BadLength);
}

TEST(PickEventObjects, KeepsMarkedTopLevelObjectsInOrder) {
  // The heartbeat is a whole object but lacks the keys that mark an event. Braces inside the
  // quoted name do not count, and stray closing brackets between objects are passed over.
  const std::string body =
      R"({"heartBeat":{"x":1}})"
      R"({"AccessControllerEvent":{"serialNo":77,"name":"a{b}\"c"}})"
      "\r\n\xFF\xD8 junk } ] "
      R"({"employeeNoString":"5"})"
      " {\"serialNo\":1";  // cut off: ends the scan
  std::vector<std::string_view> objects = pick_event_objects(body);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], R"({"AccessControllerEvent":{"serialNo":77,"name":"a{b}\"c"}})");
  EXPECT_EQ(objects[1], R"({"employeeNoString":"5"})");
}

TEST(PickEventObjects, AnIncompleteObjectHidesLaterOnes) {
  // The quote before serialNo closes the string begun at unclosed, and the next quote opens one
  // that swallows the last brace. The outer object therefore never ends, and the scan does not
  // start again further in.
  std::vector<std::string_view> objects = pick_event_objects(R"(x { "a": "unclosed  {"serialNo":1})");
  EXPECT_TRUE(objects.empty());
}

TEST(ReadRequestEvents, AcknowledgesTheFirstIntegerSerial) {
  // The first four texts offer no integer: no serial, broken JSON, a string and a fraction. Serial
  // 9 is the first that fits and wins over the later 10.
  RequestEvents events = read_request_events(
      {R"({"employeeNoString":"1"})", "{serialNo broken}", R"({"serialNo":"3"})", R"({"serialNo":4.5})",
       R"({"AccessControllerEvent":{"serialNo":9,"employeeNoString":"9","subEventType":75}})",
       R"({"serialNo":10,"employeeNoString":"10","subEventType":22})"});
  EXPECT_EQ(events.ack_serial, 9);
  // Only the access attempt with a person is kept; minor 22 is no attempt.
  ASSERT_EQ(events.to_record.size(), 1u);
  EXPECT_NE(events.to_record[0].find("\"serialNo\":9"), std::string::npos);
  // This is 2^63, one above the largest int64_t, so it gives no serial instead of a wrapped
  // negative one.
  EXPECT_EQ(read_request_events({R"({"serialNo":9223372036854775808})"}).ack_serial, std::nullopt);
  EXPECT_EQ(read_request_events({}).ack_serial, std::nullopt);
}

TEST(ReadRequestEvents, CapsTheEventsOfOneRequest) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 20; ++i) texts.push_back(R"({"serialNo":)" + std::to_string(i) + R"(,"employeeNoString":"7"})");
  // The views are taken once texts is full, since another push_back could move the strings and
  // leave the views dangling.
  std::vector<std::string_view> objects(texts.begin(), texts.end());
  const std::string huge = R"({"serialNo":99,"employeeNoString":")" + std::string(kMaxEventObjectBytes, 'x') + "\"}";
  objects.insert(objects.begin(), huge);
  RequestEvents events = read_request_events(objects, 16);
  // The oversized object stands first with serial 99, yet the answer is 1: an object over the size
  // limit is not used for the acknowledgement either.
  EXPECT_EQ(events.ack_serial, 1);
  EXPECT_EQ(events.to_record.size(), 16u);
  EXPECT_EQ(events.dropped, 5u);  // the huge one and four beyond the cap
}

TEST(ReadRequestEvents, ReplacesInvalidBytesInTheKeptText) {
  // The byte E9 begins a UTF-8 sequence that the quote cuts short. It is replaced by U+FFFD, the
  // bytes EF BF BD, so that one bad character in a name does not cost the event.
  RequestEvents events = read_request_events({"{\"serialNo\":3,\"name\":\"Jos\xE9\"}"});
  ASSERT_EQ(events.to_record.size(), 1u);
  EXPECT_EQ(events.to_record[0], "{\"serialNo\":3,\"name\":\"Jos\xEF\xBF\xBD\"}");
}

TEST(ListenerResponse, IsExactlyWhatTheTerminalsExpect) {
  EXPECT_EQ(listener_response(std::nullopt), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The reply is compared byte for byte, so key order and spacing matter, and a negative serial is
  // echoed with its sign.
  const std::string body = R"({"RemoteCheck":{"checkResult":"success","info":"OK","serialNo":-77}})";
  EXPECT_EQ(listener_response(-77), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace
}  // namespace palvex::hikvision
