// A command desk signed in, with helpers that put members, terminals,
// visits and raw events straight into its tables. Its local zone is fixed
// at UTC+02:00 without daylight saving (set for the whole test program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/command_desk.h"

namespace palvex::testing {

struct VisitFields {
  std::optional<int64_t> palvex_user_id = 1001;
  std::string event_type = "check_in";  // check_in, check_out or denied
  std::string time = "2026-03-14T09:00:00+02:00";
  std::string access_result = "allowed";
  std::string verification_type = "face";
  std::optional<std::string> denial_reason;
  std::optional<std::string> session_ends_at;
  std::optional<int64_t> device_id;
  std::optional<std::string> received_at;  // default: the event time
  std::optional<std::string> raw_reference;
};

class VisitDesk {
 public:
  VisitDesk();

  fakes::CommandDesk& desk() { return desk_; }
  const std::string& token() const { return token_; }

  // Calls a command with the session token added to `args`.
  nlohmann::ordered_json call(const std::string& name, nlohmann::json args = nlohmann::json::object());
  // The reply's data; fails the test when the reply is not ok.
  nlohmann::ordered_json data(const std::string& name, nlohmann::json args = nlohmann::json::object());

  // Returns the member's id in members.
  int64_t add_member(int64_t palvex_user_id, const std::optional<std::string>& name,
                     const std::string& account_status = "active", bool access_allowed = true, bool deleted = false);
  int64_t add_device(const std::string& name, bool active = true);
  void add_device_member(int64_t device_id, int64_t palvex_user_id, const std::string& sync_status,
                         std::optional<int64_t> face = std::nullopt, std::optional<int64_t> fingerprint = std::nullopt);
  // Returns the visit's id.
  int64_t add_visit(const VisitFields& fields);
  int64_t add_raw_event(const std::string& source_reference, const std::optional<std::string>& payload,
                        const std::string& event_time = "2026-03-14T09:00:00+02:00", bool processed = true,
                        std::optional<int64_t> device_id = std::nullopt);

 private:
  fakes::CommandDesk desk_;
  std::string token_;
  int next_ = 1;
};

}  // namespace palvex::testing
