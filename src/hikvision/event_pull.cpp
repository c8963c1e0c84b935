#include "hikvision/event_pull.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "util/bounded_json.h"
#include "util/random.h"
#include "util/json_field.h"

namespace palvex::hikvision {

namespace {

using nlohmann::json;

constexpr std::string_view kAcsEventPath = "/ISAPI/AccessControl/AcsEvent?format=json";
constexpr std::string_view kEventsRefused = "The device did not return events.";
constexpr std::array<std::string_view, 5> kBiometricKeys = {"faceData", "fingerData", "template", "picData",
                                                            "facePic"};
// Probes while looking for the floor in a long log: enough for any log a
// terminal can hold (2^40 entries).
constexpr int kMaxFloorProbes = 40;
// Pages of one catch-up read; beyond it the log moved faster than it was
// read (a terminal that pages fewer than 30 entries needs more pages).
constexpr int64_t kMaxCatchUpPages = 8 * kAcsNewestPages;

std::string text_at(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// More entries follow this page: the terminal says so ("MORE"), or, when it
// does not say, the page is full.
bool is_full(const AcsEventPage& page) {
  if (page.events.empty()) return false;
  if (page.more) return *page.more;
  return static_cast<int64_t>(page.events.size()) >= kAcsPageSize;
}

// The page reaches the floor: it holds an event at or below it, or it is the
// log's last page.
bool reaches_floor(const AcsEventPage& page, int64_t floor) {
  if (!is_full(page)) return true;
  return std::any_of(page.events.begin(), page.events.end(),
                     [&](const AccessEvent& e) { return e.serial_no && *e.serial_no <= floor; });
}

// Newest-first events above the floor, read from `position` down the log
// until the floor (kept in `floor_entry`); pages of more than `max_pages`
// are refused. Entries seen twice (the log grows at the top while it is
// read) are kept once.
Result<std::vector<AccessEvent>> read_down_to_floor(const AcsPageReader& read_page, int64_t position,
                                                    int64_t floor, int64_t max_pages,
                                                    std::optional<AccessEvent>& floor_entry) {
  std::vector<AccessEvent> newest_first;
  std::set<int64_t> seen;
  for (int64_t pages = 0; pages < max_pages; ++pages) {
    PV_ASSIGN_OR_RETURN(AcsEventPage page, read_page(position));
    for (AccessEvent& event : page.events) {
      if (event.serial_no) {
        if (*event.serial_no <= floor) {
          floor_entry = std::move(event);
          return newest_first;
        }
        if (!seen.insert(*event.serial_no).second) continue;
      }
      newest_first.push_back(std::move(event));
    }
    if (!is_full(page)) return newest_first;
    position += static_cast<int64_t>(page.events.size());
  }
  return new_app_error(kEventsRefused, "the event log grew faster than it could be read");
}

// Position of a full page that lies wholly above the floor, at most one page
// before the floor's entry; `above` is such a page, found by the caller.
Result<int64_t> last_page_above_floor(const AcsPageReader& read_page, int64_t above, int64_t floor,
                                      std::optional<int64_t> total_matches) {
  int64_t lo = above;
  std::optional<int64_t> hi;
  if (total_matches && *total_matches > lo + kAcsPageSize) hi = *total_matches;
  int probes = 0;
  for (int64_t step = kAcsNewestPages * kAcsPageSize; !hi; step *= 2) {
    if (++probes > kMaxFloorProbes) return new_app_error(kEventsRefused, "the event log has no end");
    PV_ASSIGN_OR_RETURN(AcsEventPage page, read_page(lo + step));
    if (reaches_floor(page, floor)) hi = lo + step;
    else lo += step;
  }
  while (*hi - lo > kAcsPageSize) {
    if (++probes > kMaxFloorProbes) return new_app_error(kEventsRefused, "the event log has no end");
    const int64_t mid = lo + (*hi - lo) / 2;
    PV_ASSIGN_OR_RETURN(AcsEventPage page, read_page(mid));
    if (reaches_floor(page, floor)) hi = mid;
    else lo = mid;
  }
  return lo;
}

}  // namespace

AccessEvent access_event_from_entry(const json& entry) {
  AccessEvent event;
  event.major = 0;
  event.minor = 0;
  event.payload = entry;
  if (!entry.is_object()) return event;
  event.serial_no = util::int64_member(entry, "serialNo");
  event.event_time = text_at(entry, "time");
  event.employee_no = employee_number_of(entry);
  event.name = text_at(entry, "name");
  event.verify_mode = text_at(entry, "currentVerifyMode");
  event.major = util::int64_member(entry, "major").value_or(0);
  event.minor = util::int64_member(entry, "minor").value_or(0);
  for (std::string_view key : kBiometricKeys) event.payload.erase(std::string(key));
  return event;
}

std::string acs_event_search_document(int64_t position, std::string_view search_id) {
  const json document = {{"AcsEventCond",
                          {{"searchID", std::string(search_id)},
                           {"searchResultPosition", position},
                           {"maxResults", kAcsPageSize},
                           {"major", 5},
                           {"minor", 0},
                           {"timeReverseOrder", true}}}};
  return document.dump();
}

Result<EventLogRead> read_event_log(const AcsPageReader& read_page, std::optional<int64_t> floor) {
  // The newest pages first, as far as the floor.
  EventLogRead read;
  std::vector<AccessEvent> newest_first;
  std::set<int64_t> seen;
  int64_t position = 0;
  int64_t last_page = 0;
  std::optional<int64_t> total_matches;
  bool reached = false;
  for (int64_t pages = 0; pages < kAcsNewestPages && !reached; ++pages) {
    last_page = position;
    PV_ASSIGN_OR_RETURN(AcsEventPage page, read_page(position));
    total_matches = page.total_matches;
    for (AccessEvent& event : page.events) {
      if (event.serial_no) {
        if (!read.newest_serial) read.newest_serial = event.serial_no;
        if (floor && *event.serial_no <= *floor) {
          reached = true;
          read.floor_entry = std::move(event);
          break;
        }
        if (!seen.insert(*event.serial_no).second) continue;
      }
      newest_first.push_back(std::move(event));
    }
    if (!is_full(page)) reached = true;
    position += static_cast<int64_t>(page.events.size());
  }

  // Without a floor the desk takes only the newest events, never the whole
  // history. With one, events between the floor and the oldest page read
  // would be lost: read the run just above the floor instead, and let the
  // next poll go on from its top.
  if (!reached && floor) {
    PV_ASSIGN_OR_RETURN(int64_t above, last_page_above_floor(read_page, last_page, *floor, total_matches));
    const int64_t start = std::max<int64_t>(0, above + 2 * kAcsPageSize - kAcsNewestPages * kAcsPageSize);
    PV_ASSIGN_OR_RETURN(newest_first,
                        read_down_to_floor(read_page, start, *floor, kMaxCatchUpPages, read.floor_entry));
    // Scans that arrived meanwhile lengthen the run; its oldest part still
    // joins the floor.
    const auto cap = static_cast<std::size_t>(kAcsNewestPages * kAcsPageSize);
    if (newest_first.size() > cap) newest_first.erase(newest_first.begin(), newest_first.end() - cap);
  }
  std::reverse(newest_first.begin(), newest_first.end());
  read.events = std::move(newest_first);
  return read;
}

Result<std::vector<AccessEvent>> collect_new_events(const AcsPageReader& read_page, int64_t after_serial) {
  PV_ASSIGN_OR_RETURN(EventLogRead read,
                      read_event_log(read_page, after_serial > 0 ? std::optional<int64_t>(after_serial) : std::nullopt));
  return std::move(read.events);
}

Result<EventLogRead> search_acs_events(const DeviceConnection& connection, std::optional<int64_t> floor) {
  const AcsPageReader read_page = [&connection](int64_t position) -> Result<AcsEventPage> {
    PV_ASSIGN_OR_RETURN(std::string search_id, util::new_uuid_v4());
    const std::optional<std::string> body = acs_event_search_document(position, search_id);
    PV_ASSIGN_OR_RETURN(IsapiResponse reply, isapi_request(connection, "POST", kAcsEventPath, body));
    PV_RETURN_IF_ERROR(check_isapi_response(reply, kEventsRefused));
    AcsEventPage page;
    const std::optional<json> document = util::parse_bounded_json(reply.body);
    if (!document || !document->is_object()) return page;
    auto log = document->find("AcsEvent");
    if (log == document->end() || !log->is_object()) return page;
    page.total_matches = util::int64_member(*log, "totalMatches");
    if (auto status = log->find("responseStatusStrg"); status != log->end() && status->is_string())
      page.more = status->get<std::string>() == "MORE";
    auto list = log->find("InfoList");
    if (list == log->end() || !list->is_array()) return page;
    for (const json& entry : *list) page.events.push_back(access_event_from_entry(entry));
    return page;
  };
  return read_event_log(read_page, floor);
}

}  // namespace palvex::hikvision
