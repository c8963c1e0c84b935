/*
 * Builds the person record for a terminal, delivers it, and reads a person back.
 * push_member_to_device() serializes the record once and offers the same document to three
 * endpoints in turn. read_device_user() posts a search for one employee number, checks the
 * response, and leaves its body to device_user_from_reply(), which fills in only the fields it can
 * read. member_access_flag() derives a door flag from a member record, but the push does not call
 * it: it takes the flag as a parameter.
 */
#include "hikvision/person.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/bounded_json.h"
#include "util/random.h"
#include "util/text.h"
#include "util/json_field.h"

namespace palvex::hikvision {

namespace {

using nlohmann::json;

constexpr std::string_view kSetUpPath = "/ISAPI/AccessControl/UserInfo/SetUp?format=json";
constexpr std::string_view kModifyPath = "/ISAPI/AccessControl/UserInfo/Modify?format=json";
constexpr std::string_view kRecordPath = "/ISAPI/AccessControl/UserInfo/Record?format=json";
constexpr std::string_view kSearchPath = "/ISAPI/AccessControl/UserInfo/Search?format=json";

constexpr std::array<std::string_view, 6> kBlockedStatuses = {"banned",   "pending",  "blocked",
                                                              "inactive", "disabled", "suspended"};

}  // namespace

// A missing status does not block, and neither does a word outside kBlockedStatuses, so a new
// blocking status must be added to that list. " Banned " is folded to "banned" and matches.
bool is_blocked_status(const std::optional<std::string>& status) {
  if (!status) return false;
  const std::string folded = util::ascii_lowercase(util::trim_unicode(*status));
  for (std::string_view blocked : kBlockedStatuses)
    if (folded == blocked) return true;
  return false;
}

bool member_access_flag(const db::MemberRecord& member) {
  return member.access_allowed && !member.deleted && !is_blocked_status(member.account_status);
}

std::string validity_end_time(const std::optional<std::string>& valid_until) {
  // Only the length is tested, so the text must begin with the day as YYYY-MM-DD. Time and zone
  // are cut off without conversion: "2030-03-31T08:00:00Z" becomes "2030-03-31T23:59:59".
  if (valid_until && valid_until->size() >= 10) return valid_until->substr(0, 10) + "T23:59:59";
  return "2037-12-31T23:59:59";
}

std::string user_info_document(std::string_view employee_no, std::string_view name, bool access,
                               const std::optional<std::string>& valid_until) {
  json right_plan = json::array();
  // Without access the record is still sent, but with an empty plan list, an empty doorRight and a
  // validity that is not enabled. The three must change together.
  if (access) right_plan.push_back({{"doorNo", 1}, {"planTemplateNo", "1"}});
  json user = {
      {"employeeNo", std::string(employee_no)},
      {"name", std::string(name)},
      {"userType", "normal"},
      {"Valid",
       {{"enable", access},
        {"beginTime", "2020-01-01T00:00:00"},
        {"endTime", validity_end_time(valid_until)},
        {"timeType", "local"}}},
      {"doorRight", access ? "1" : ""},
      {"RightPlan", right_plan},
  };
  // Names come from the member service; invalid UTF-8 is replaced rather
  // than failing the whole delivery.
  return json{{"UserInfo", user}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The pointers below refer into `parsed`, so it must live until the fields have been copied out.
DeviceUserInfo device_user_from_reply(std::string_view body) {
  DeviceUserInfo info;
  std::optional<json> parsed = util::parse_bounded_json(body);
  if (!parsed) return info;
  json& document = *parsed;
  const json* result = &document;
  // The result is accepted with or without its UserInfoSearch wrapper.
  if (document.is_object() && document.contains("UserInfoSearch")) result = &document["UserInfoSearch"];
  if (!result->is_object()) return info;

  const std::optional<int64_t> matches = util::int64_member(*result, "numOfMatches");
  const json* record = nullptr;
  // UserInfo may be a single object or a list. Only the first entry of a list is read, which fits
  // the maxResults of 1 in read_device_user().
  if (auto it = result->find("UserInfo"); it != result->end()) {
    if (it->is_object()) record = &*it;
    else if (it->is_array() && !it->empty()) record = &(*it)[0];
  }
  if (record && !record->is_object()) record = nullptr;

  // Either sign is enough: a record counts even beside a numOfMatches of 0, and a nonzero count
  // without a usable record gives found with the other fields unset.
  info.found = (matches && *matches != 0) || record != nullptr;
  if (!info.found || !record) return info;
  if (auto it = record->find("name"); it != record->end() && it->is_string()) info.name = it->get<std::string>();
  info.face_count = util::int64_member(*record, "numOfFace");
  // The choice goes by the presence of the key, not by its value: numOfFingerPrint is read only
  // when numOfFP is absent.
  info.fingerprint_count =
      record->contains("numOfFP") ? util::int64_member(*record, "numOfFP") : util::int64_member(*record, "numOfFingerPrint");
  if (auto it = record->find("Valid"); it != record->end() && it->is_object()) {
    // Anything but a JSON boolean leaves `enabled` unset, so unknown stays distinct from false.
    if (auto enable = it->find("enable"); enable != it->end() && enable->is_boolean())
      info.enabled = enable->get<bool>();
  }
  return info;
}

Status push_member_to_device(const DeviceConnection& connection, std::string_view employee_no,
                             std::string_view name, bool access, const std::optional<std::string>& valid_until) {
  const std::optional<std::string> document = user_info_document(employee_no, name, access, valid_until);
  struct Attempt {
    std::string_view method;
    std::string_view path;
  };
  // The order matters, since the first accepted attempt ends the loop and the later endpoints are
  // then not called.
  constexpr std::array<Attempt, 3> kAttempts = {{{"PUT", kSetUpPath}, {"PUT", kModifyPath}, {"POST", kRecordPath}}};

  std::string notes;
  for (const Attempt& attempt : kAttempts) {
    Result<IsapiResponse> reply = isapi_request(connection, attempt.method, attempt.path, document);
    // A reply alone is not success; its ISAPI status must be good as well. Notes from earlier
    // attempts are dropped once one succeeds.
    if (reply.ok() && isapi_status_ok(*reply)) return ok_status();
    if (!notes.empty()) notes += " | ";
    notes += std::string(attempt.method) + " " + std::string(attempt.path) + " -> ";
    // A refused request is noted by its reply body, a request that got no reply by the error's
    // detail.
    notes += reply.ok() ? summarize_body(reply->body) : reply.error().detail;
  }
  return app_error_with_detail("The member could not be synchronized to the device.", std::move(notes));
}

Result<DeviceUserInfo> read_device_user(const DeviceConnection& connection, std::string_view employee_no) {
  PV_ASSIGN_OR_RETURN(std::string search_id, util::new_uuid_v4());
  const json search = {{"UserInfoSearchCond",
                        {{"searchID", search_id},
                         {"searchResultPosition", 0},
                         {"maxResults", 1},
                         {"EmployeeNoList", json::array({{{"employeeNo", std::string(employee_no)}}})}}}};
  // By default dump() throws on invalid UTF-8; the replace handler keeps a bad employee number
  // from raising an exception here.
  const std::optional<std::string> body = search.dump(-1, ' ', false, json::error_handler_t::replace);
  PV_ASSIGN_OR_RETURN(IsapiResponse reply, isapi_request(connection, "POST", kSearchPath, body));
  // This check must precede the parsing: device_user_from_reply() reports an unreadable body as
  // not found, which would make a refused search look like a missing person.
  PV_RETURN_IF_ERROR(check_isapi_response(reply, "The device did not return this person."));
  return device_user_from_reply(reply.body);
}

}  // namespace palvex::hikvision
