// Times the alert-stream framing (events between large pictures, fed in
// network-sized reads) and the catch-up of a long event log by the pull's
// paging. Prints throughput and pages read.
#include <chrono>
#include <cstdio>
#include <string>

#include "fakes/fake_alert_stream.h"
#include "hikvision/event_pull.h"
#include "hikvision/multipart.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures two pieces of terminal handling in memory, with no network or database. The first cuts
// a prepared byte stream into reads and feeds them to one MultipartStreamReader; the second lets
// collect_new_events page through a made-up log until its floor reaches the newest event.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void frame_stream() {
  using namespace palvex;
  const std::string event = testing::alert_json_part(
      R"({"eventType":"AccessControllerEvent","AccessControllerEvent":{"employeeNoString":"17","serialNo":1}})");
  // The picture is mostly opening braces, bytes that also begin a JSON object, so the framing has
  // to tell the parts apart by more than that.
  const std::string picture = testing::alert_picture_part(std::string(150'000, '{') + testing::jpeg_like_blob());
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += event + picture + testing::alert_heartbeat_part();

  hikvision::MultipartStreamReader reader;
  std::size_t parts = 0;
  const auto start = Clock::now();
  // Parts are far longer than 8192 bytes, so one picture spans many reads and the reader must
  // carry its state between calls. The last substr is simply shorter.
  for (std::size_t at = 0; at < stream.size(); at += 8192)
    parts += reader.feed(std::string_view(stream).substr(at, 8192)).size();
  const double elapsed = seconds_since(start);
  std::printf("%-34s %9.1f MB/s (%zu JSON parts)\n", "alert stream framing", stream.size() / elapsed / 1e6, parts);
}

void catch_up_log() {
  using namespace palvex::hikvision;
  const int64_t newest = 100'000;
  int64_t pages = 0;
  const AcsPageReader reader = [&](int64_t position) -> palvex::Result<AcsEventPage> {
    ++pages;
    AcsEventPage page;
    // Serves the log newest first: position 0 holds serial 100000 and position 99999 holds serial
    // 1. A position past the end gives an empty page.
    for (int64_t i = position; i < position + kAcsPageSize && i < newest; ++i) {
      AccessEvent event;
      event.serial_no = newest - i;
      page.events.push_back(std::move(event));
    }
    return page;
  };
  int64_t floor = 1;
  int polls = 0;
  const auto start = Clock::now();
  while (floor < newest) {
    auto events = collect_new_events(reader, floor);
    // An error or an empty poll would leave the floor where it is, so the loop has to stop here or
    // it would never end.
    if (!events.ok() || events->empty()) break;
    floor = *events->back().serial_no;
    ++polls;
  }
  std::printf("%-34s %9.2f ms (%d polls, %.1f pages per poll)\n", "catch-up of 100000 events",
              seconds_since(start) * 1e3, polls, static_cast<double>(pages) / polls);
}

}  // namespace

int main() {
  frame_stream();
  catch_up_log();
  return 0;
}
