// The person-record side of the fake terminal: UserInfo SetUp, Modify,
// Record and Search over a table of records, with scripted refusals and a
// hook that can hold a write while a test arranges a race.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_terminal.h"

namespace palvex::testing {

class FakePersonStore {
 public:
  // Serves /ISAPI/AccessControl/UserInfo/{SetUp,Modify,Record,Search} on `terminal`.
  explicit FakePersonStore(FakeTerminal& terminal);

  // "SetUp", "Modify", "Record" or "Search" is answered with `reply` from now on.
  void refuse(const std::string& operation, FakeReply reply);
  // Enrolment counts the search reports for an employee number.
  void set_enrolment(const std::string& employee_no, int64_t faces, int64_t fingerprints);
  // Called with the UserInfo object of every write before it is applied
  // (on the fake's connection thread; it may block).
  void set_before_write(std::function<void(const nlohmann::json& user)> hook);

  // The stored UserInfo object of an employee number.
  std::optional<nlohmann::json> record(const std::string& employee_no) const;
  // Every write accepted, oldest first: (operation, UserInfo object).
  std::vector<std::pair<std::string, nlohmann::json>> writes() const;

  struct Shared {
    mutable std::mutex mutex;
    std::map<std::string, nlohmann::json> records;
    std::map<std::string, std::pair<int64_t, int64_t>> enrolment;
    std::map<std::string, FakeReply> refusals;
    std::vector<std::pair<std::string, nlohmann::json>> writes;
    std::function<void(const nlohmann::json&)> before_write;
  };

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace palvex::testing
