/*
 * Tests reading a terminal's event log page by page and turning its entries into events. EventLog
 * plays the terminal: it hands out a reader that serves pages from a search position and notes the
 * positions asked for, so a test can check both the events returned and the reads made. The
 * parameterised test chains polls by feeding the highest serial of one result in as the floor of
 * the next. The last tests cover how one JSON entry becomes an event and the exact text of the
 * search request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "hikvision/event_pull.h"

namespace palvex::hikvision {
namespace {

AccessEvent event_with_serial(int64_t serial) {
  AccessEvent event;
  event.serial_no = serial;
  event.major = 5;
  event.minor = 75;
  return event;
}

// A terminal's event log, newest first, as the AcsEvent search pages it.
class EventLog {
 public:
  // Serials go in from last down to first, so index 0 is the newest entry and a search position is
  // an index into the deque. The log needs at least one entry when newest() or the arrivals loop
  // runs, since both read front().
  EventLog(int64_t first, int64_t last, bool send_total) : send_total_(send_total) {
    for (int64_t s = last; s >= first; --s) newest_first_.push_back(s);
  }

  // The closure captures this, so the log must outlive the reader. Arrivals are added after the
  // page is built and push older entries back: with 3 per read, a second read at position 30
  // begins with 3 entries the first page already held.
  AcsPageReader reader() {
    return [this](int64_t position) -> Result<AcsEventPage> {
      // Noted before the failure check, so a failed read is listed too, and fail_at_read_ counts
      // from 1.
      positions_.push_back(position);
      if (fail_at_read_ && positions_.size() == *fail_at_read_)
        return new_app_error("The device did not return events.", "HTTP 500");
      AcsEventPage page;
      const auto size = static_cast<int64_t>(newest_first_.size());
      for (int64_t i = position; i < position + page_limit_ && i < size; ++i)
        page.events.push_back(event_with_serial(newest_first_[static_cast<std::size_t>(i)]));
      if (send_total_) page.total_matches = size;
      if (send_more_) page.more = position + static_cast<int64_t>(page.events.size()) < size;
      // Scans keep arriving while the desk reads.
      for (int i = 0; i < arrivals_per_read_; ++i) newest_first_.push_front(newest_first_.front() + 1);
      return page;
    };
  }

  int64_t newest() const { return newest_first_.front(); }
  std::vector<int64_t> positions_;
  std::optional<std::size_t> fail_at_read_;
  int arrivals_per_read_ = 0;
  // Some terminals page fewer entries than asked and say "MORE".
  int64_t page_limit_ = kAcsPageSize;
  bool send_more_ = false;

 private:
  std::deque<int64_t> newest_first_;
  bool send_total_;
};

std::vector<int64_t> serials_of(const std::vector<AccessEvent>& events) {
  std::vector<int64_t> out;
  // An event without a serial shows as -1, which keeps its place visible in the compared order.
  for (const auto& e : events) out.push_back(e.serial_no.value_or(-1));
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// The pages hold 575..546, 545..516 and 515..486. The third one reaches 500, so no read at 90
// follows, and the 75 serials above the floor come back in ascending order.
TEST(CollectNewEventsTest, ReadsPagesUntilTheFloorOldestFirst) {
  EventLog log(1, 575, true);
  auto events = collect_new_events(log.reader(), 500);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(serials_of(*events), range(501, 575));
  EXPECT_EQ(log.positions_, (std::vector<int64_t>{0, 30, 60}));
}

// No total is sent here, so only the "more" flag tells that a page of 24 is not the last one. The
// fourth read, at 72, holds 503..480 and reaches the floor.
TEST(CollectNewEventsTest, ShortPagesThatSayMoreDoNotEndTheSearch) {
  EventLog log(1, 575, false);
  log.page_limit_ = 24;
  log.send_more_ = true;
  auto events = collect_new_events(log.reader(), 500);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(serials_of(*events), range(501, 575));
  EXPECT_EQ(log.positions_, (std::vector<int64_t>{0, 24, 48, 72}));
}

TEST(CollectNewEventsTest, FloorInsideTheFirstPageCutsIt) {
  EventLog log(1, 505, true);
  auto events = collect_new_events(log.reader(), 500);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(serials_of(*events), range(501, 505));
  EXPECT_EQ(log.positions_.size(), 1u);
}

// Eight pages of 30 make 240 events, and 5000 - 240 + 1 = 4761 is the oldest one taken.
TEST(CollectNewEventsTest, WithoutAFloorOnlyTheNewest240AreTaken) {
  EventLog log(1, 5000, true);
  auto events = collect_new_events(log.reader(), 0);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(serials_of(*events), range(4761, 5000));
  EXPECT_EQ(log.positions_.size(), 8u);
}

// The first page, 575..546, was read without trouble but is not returned. A caller taking its next
// floor from it would jump to 575 and never ask for 501..545.
TEST(CollectNewEventsTest, AFailedPageFailsTheWholeSearch) {
  EventLog log(1, 575, true);
  log.fail_at_read_ = 2;
  auto events = collect_new_events(log.reader(), 500);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().message, "The device did not return events.");
}

// More than 240 missed events: successive polls, each starting from the
// highest serial of the one before, cover every event exactly once.
struct CatchUpCase {
  const char* name;
  int64_t floor;
  int64_t newest;
  bool send_total;
  int arrivals_per_read;
  // Cases that leave out this last initialiser keep the full page size.
  int64_t page_limit = kAcsPageSize;
};

class CatchUpTest : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(CatchUpTest, LongOutageIsCaughtUpWithoutAGap) {
  const CatchUpCase& c = GetParam();
  EventLog log(1, c.newest, c.send_total);
  log.arrivals_per_read_ = c.arrivals_per_read;
  log.page_limit_ = c.page_limit;
  // A short page without the flag could be taken for the end of the log, so cases with a smaller
  // page also send it.
  log.send_more_ = c.page_limit != kAcsPageSize;
  int64_t floor = c.floor;
  std::vector<int64_t> pulled;
  // The loop ends once the floor reaches the newest serial; the cap of 100 turns a pull that never
  // gets there into a failed comparison below instead of an endless run.
  for (int poll = 0; poll < 100 && floor < log.newest(); ++poll) {
    log.arrivals_per_read_ = poll < 10 ? c.arrivals_per_read : 0;  // the burst ends
    auto events = collect_new_events(log.reader(), floor);
    ASSERT_TRUE(events.ok()) << events.error().detail;
    // The loop condition guarantees something newer than the floor, so an empty result would mean
    // the pull is stuck.
    ASSERT_FALSE(events->empty());
    ASSERT_LE(events->size(), 240u);
    const auto serials = serials_of(*events);
    // Checks gaps, repeats and order in one comparison: from floor 100, a result of 240 events has
    // to be exactly 101..340.
    ASSERT_EQ(serials, range(floor + 1, floor + static_cast<int64_t>(serials.size()))) << "poll " << poll;
    pulled.insert(pulled.end(), serials.begin(), serials.end());
    floor = serials.back();
  }
  // newest() is read again here because arrivals may have moved it past c.newest.
  EXPECT_EQ(pulled, range(c.floor + 1, log.newest()));
}

// just_over_240 leaves 1241 - 1000 = 241 events to fetch, one more than a single poll may return,
// so it needs a second poll for the remainder.
INSTANTIATE_TEST_SUITE_P(
    Outages, CatchUpTest,
    ::testing::Values(CatchUpCase{"with_total", 100, 1000, true, 0}, CatchUpCase{"without_total", 100, 1000, false, 0},
                      CatchUpCase{"just_over_240", 1000, 1241, true, 0},
                      CatchUpCase{"long_log", 17, 6000, false, 0},
                      CatchUpCase{"scans_arrive_while_reading", 100, 2000, true, 3},
                      CatchUpCase{"pages_of_24_with_more", 100, 2000, false, 0, 24},
                      CatchUpCase{"pages_of_10_with_more_and_arrivals", 100, 1500, true, 2, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// The page lists 12, none, 11, 10. Serial 10 is the floor and is left out, while the entry without
// a serial is kept between its neighbours when the order is reversed.
TEST(CollectNewEventsTest, EventsWithoutSerialNeverStopTheSearch) {
  AcsPageReader reader = [](int64_t position) -> Result<AcsEventPage> {
    AcsEventPage page;
    if (position > 0) return page;
    AccessEvent no_serial;
    page.events = {event_with_serial(12), no_serial, event_with_serial(11), event_with_serial(10)};
    return page;
  };
  auto events = collect_new_events(reader, 10);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(serials_of(*events), (std::vector<int64_t>{11, -1, 12}));
}

struct EntryCase {
  const char* json;
  std::optional<int64_t> serial;
  std::string employee_no;
};

// A serial counts only as a JSON number that fits int64_t, so "9" in quotes and
// 18446744073709551615 both give none. When employeeNoString is present it wins even if null, so
// the 55 beside it is not used.
TEST(AccessEventFromEntryTest, ReadsTheEntryFields) {
  const std::vector<EntryCase> cases = {
      {R"({"serialNo":9,"employeeNo":1234})", 9, "1234"},
      {R"({"serialNo":9,"employeeNoString":null,"employeeNo":"55"})", 9, ""},
      {R"({"serialNo":"9","employeeNoString":"0042"})", std::nullopt, "0042"},
      {R"({"serialNo":18446744073709551615,"employeeNo":true})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const AccessEvent event = access_event_from_entry(nlohmann::json::parse(c.json));
    EXPECT_EQ(event.serial_no, c.serial) << c.json;
    EXPECT_EQ(event.employee_no, c.employee_no) << c.json;
  }
  const AccessEvent full = access_event_from_entry(nlohmann::json::parse(
      R"({"major":5,"minor":75,"time":"2026-03-01T08:00:00+03:00","name":"Ana","currentVerifyMode":"face",
          "faceData":"x","fingerData":"x","template":"x","picData":"x","facePic":"x","cardNo":"7"})"));
  EXPECT_EQ(full.major, 5);
  EXPECT_EQ(full.minor, 75);
  EXPECT_EQ(full.event_time, "2026-03-01T08:00:00+03:00");
  EXPECT_EQ(full.name, "Ana");
  EXPECT_EQ(full.verify_mode, "face");
  // The stored payload is the entry without its face, finger, template and picture keys; other
  // keys such as cardNo stay.
  EXPECT_EQ(full.payload, nlohmann::json::parse(R"({"major":5,"minor":75,"time":"2026-03-01T08:00:00+03:00",
      "name":"Ana","currentVerifyMode":"face","cardNo":"7"})"));
}

TEST(AcsEventSearchDocumentTest, CompactWithKeysInByteOrder) {
  EXPECT_EQ(acs_event_search_document(60, "0c7e5a4e-1111-4222-8333-944455556666"),
            R"({"AcsEventCond":{"major":5,"maxResults":30,"minor":0,"searchID":"0c7e5a4e-1111-4222-8333-944455556666","searchResultPosition":60,"timeReverseOrder":true}})");
}

}  // namespace
}  // namespace palvex::hikvision
