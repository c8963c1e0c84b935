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

class FakeAcsEventLog {
 public:
  // Serves POST /ISAPI/AccessControl/AcsEvent on `terminal`.
  explicit FakeAcsEventLog(FakeTerminal& terminal);

  // Appends access events (granted face scans of `employee_no`) with the
  // serials first..last; later serials are newer.
  void add_scans(int64_t first, int64_t last, const std::string& employee_no = "17");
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
