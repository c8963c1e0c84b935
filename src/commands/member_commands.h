// The members view: the filtered member list with a terminal summary per
// member, one member's detail with a row per active terminal, and a refresh
// of one member from the member service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "db/connection.h"
#include "util/result.h"

namespace palvex::commands {

// Enrolment of one stored count: NULL "unknown", 0 or less "not_enrolled",
// above 0 "enrolled".
std::string enrolment_text(const std::optional<int64_t>& value);
// Over all terminal rows of a member: "enrolled" when any row is above 0,
// else "not_enrolled" when there are rows and none is NULL, else "unknown".
std::string enrolment_summary(const std::vector<std::optional<int64_t>>& values);
// Over the rows' sync_status texts: none "not_synced", all "synced"
// "synced", some "synced" "partial", else any "error" "error", else
// "not_synced".
std::string member_sync_summary(const std::vector<std::string>& statuses);

struct MemberDeviceState {
  int64_t device_id = 0;
  std::string device_name;
  std::string hikvision_employee_no;
  std::string sync_status;
  std::string face;
  std::string fingerprint;
  bool access_enabled = false;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error;
};

struct MemberDetail {
  int64_t id = 0;
  int64_t palvex_user_id = 0;
  std::string name;
  std::optional<std::string> profile_image;
  std::string account_status;
  std::optional<int64_t> membership_id;
  std::optional<std::string> membership_type;
  std::optional<std::string> membership_status;
  std::optional<std::string> plan_name;
  std::optional<std::string> payment_type;
  std::optional<std::string> payment_status;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  bool access_allowed = false;
  std::optional<std::string> palvex_updated_at;
  bool deleted = false;
  std::vector<MemberDeviceState> devices;  // one per active terminal, by name
};

// Every cached member that passes the search (trimmed, ASCII lower-cased;
// the member number exactly or a part of the name) and the filter keyword,
// ordered by name without regard to case (equal names by id), appended to
// `out` as the JSON text of the MemberSummary list: objects of id,
// palvex_user_id, name, profile_image, account_status, membership_status,
// plan_name, valid_until, access_allowed, hikvision_sync, face, fingerprint
// and deleted, in that order. A cached photo is given as its address under
// the page's origin. The text is written straight from the listing index:
// the list of a large club is megabytes, and building it as values first
// cost more than reading it. Checks the session without counting as
// activity; on failure `out` is left part-written.
Status list_members(AppState& state, std::string_view session_token, std::string_view search,
                    std::string_view filter, std::string& out);
// Checks the session without counting as activity.
Result<MemberDetail> get_member(AppState& state, std::string_view session_token, int64_t member_id);
// Fetches the member from the member service, stores it, queues it for the
// terminals, caches its photo, audits, and answers the fresh detail. A reply
// holding another member is refused.
Result<MemberDetail> refresh_member_from_palvex(const SharedState& state, std::string_view session_token,
                                                int64_t member_id);

// The member with this id and its state on every active terminal; "That
// member is not in the local cache." when there is none. The caller holds
// the database lock.
Result<MemberDetail> load_member_detail(db::Connection& conn, int64_t member_id);

// The palvex_user_id of the member with this id; the database's no-row
// error when there is none.
Result<int64_t> member_number(db::Connection& conn, int64_t member_id);

nlohmann::ordered_json member_detail_json(const MemberDetail& detail);

}  // namespace palvex::commands
