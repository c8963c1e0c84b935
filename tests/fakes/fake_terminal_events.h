// The access-event side of the fake terminal: an AcsEvent log served with
// the terminal's paging (searchResultPosition, maxResults, totalMatches,
// responseStatusStrg), scripted search failures, and posting event
// notifications to the desk's listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_terminal.h"

namespace palvex::testing {

// The day add_scans logs its scans on unless told otherwise.
inline constexpr const char* kScanDay = "2026-03-14";
// The time add_scans gives a serial: one scan a minute from 06:00 of `day`
// (UTC+02:00), wrapping after 18 hours.
std::string scan_time(int64_t serial, const std::string& day = kScanDay);

class FakeAcsEventLog {
 public:
  // Serves POST /ISAPI/AccessControl/AcsEvent on `terminal`.
  explicit FakeAcsEventLog(FakeTerminal& terminal);

  // Appends access events (granted face scans of `employee_no`) with the
  // serials first..last; later serials are newer. Each is logged at
  // scan_time(serial, day).
  void add_scans(int64_t first, int64_t last, const std::string& employee_no = "17",
                 const std::string& day = kScanDay);
  // Empties the log, as a terminal whose event log is cleared or reset;
  // the next serials may start again at 1.
  void clear();
  // Appends one entry as given (the newest).
  void add_entry(nlohmann::json entry);

  // The search with this 1-based number is answered with `reply` instead.
  void fail_search(int number, FakeReply reply);
  // Search documents received, in order.
  std::vector<nlohmann::json> searches() const;
  int64_t newest_serial() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<nlohmann::json> oldest_first;
    std::vector<nlohmann::json> searches;
    std::vector<std::pair<int, FakeReply>> failures;
  };
  static FakeReply answer(Shared& shared, const FakeRequest& request);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// One InfoList entry of a granted face scan, as terminals log it.
nlohmann::json acs_event_entry(int64_t serial, const std::string& employee_no, const std::string& time);

// Posts one event notification (JSON body) to the desk's listener on
// 127.0.0.1:`port`; the listener's reply body, or none when it could not be
// reached.
std::optional<std::string> post_event_to_listener(uint16_t port, const std::string& notification);

}  // namespace palvex::testing
