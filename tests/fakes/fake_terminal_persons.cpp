/*
 * Answers UserInfo requests from a table of person records held in memory. The route's handler
 * takes the operation from the path, applies any scripted refusal, and then passes the request to
 * the search or the write. All state sits in one shared block behind a single mutex that is not
 * recursive, so each step takes the lock for itself and releases it before the next step needs it.
 * The write hook runs between two such steps with no lock held.
 */
#include "fakes/fake_terminal_persons.h"

namespace palvex::testing {

namespace {

using nlohmann::json;

// The trailing slash matters: answer cuts off exactly this length, so "SetUp" remains without a
// leading slash.
constexpr std::string_view kUserInfoPrefix = "/ISAPI/AccessControl/UserInfo/";

FakeReply write_record(FakePersonStore::Shared& shared, const std::string& operation, const FakeRequest& request) {
  json document = json::parse(request.body, nullptr, false);
  // A missing employeeNo is read as null, so it is refused in the same way as one that is not a
  // string.
  if (!document.is_object() || !document.contains("UserInfo") || !document["UserInfo"].is_object() ||
      !document["UserInfo"].value("employeeNo", json()).is_string())
    return FakeReply::status_code(6, "badJsonContent");
  const json user = document["UserInfo"];
  std::function<void(const json&)> hook;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // The hook is copied under the lock but called without it. It can then block, or call the
    // store's own methods, without stopping other requests or deadlocking.
    hook = shared.before_write;
  }
  if (hook) hook(user);

  // Existence is checked only after the hook returns, under the same lock as the write. If one
  // Record for "17" is held in the hook while another completes, the held one then finds the
  // record and is refused.
  std::lock_guard<std::mutex> lock(shared.mutex);
  const std::string employee_no = user["employeeNo"].get<std::string>();
  const bool exists = shared.records.count(employee_no) > 0;
  // Record only adds, Modify only changes, SetUp does either.
  if ((operation == "Record" && exists) || (operation == "Modify" && !exists))
    return FakeReply::status_code(4, operation == "Record" ? "employeeNoAlreadyExist" : "employeeNoNotExist");
  // The new object replaces the old one whole, for Modify too; fields are not merged.
  shared.records[employee_no] = user;
  shared.writes.emplace_back(operation, user);
  return FakeReply::status_code(1);
}

FakeReply search(FakePersonStore::Shared& shared, const FakeRequest& request) {
  json document = json::parse(request.body, nullptr, false);
  std::string employee_no;
  if (document.is_object()) {
    // Only the first number in the list is looked up. A UserInfoSearchCond that is not an object
    // throws here, and the route turns that into badJsonContent.
    const json list = document.value("UserInfoSearchCond", json::object()).value("EmployeeNoList", json::array());
    if (list.is_array() && !list.empty() && list[0].is_object()) employee_no = list[0].value("employeeNo", "");
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  auto found = shared.records.find(employee_no);
  if (found == shared.records.end())
    return FakeReply::json(R"({"UserInfoSearch":{"searchID":"1","responseStatusStrg":"NO MATCH","numOfMatches":0,"totalMatches":0}})");
  // Works on a copy, so the fields set below appear in the reply but not in record() or writes().
  json user = found->second;
  auto counts = shared.enrolment.find(employee_no);
  // The counts come from set_enrolment, or are 0 if it was not called for this number, and replace
  // any the write had sent.
  user["numOfFace"] = counts == shared.enrolment.end() ? 0 : counts->second.first;
  user["numOfFP"] = counts == shared.enrolment.end() ? 0 : counts->second.second;
  user["password"] = "1234";  // door PINs travel in these records
  const json reply = {{"UserInfoSearch",
                       {{"searchID", "1"},
                        {"responseStatusStrg", "OK"},
                        {"numOfMatches", 1},
                        {"totalMatches", 1},
                        {"UserInfo", json::array({user})}}}};
  return FakeReply::json(reply.dump());
}

FakeReply answer(FakePersonStore::Shared& shared, const FakeRequest& request) {
  const std::string operation = request.path.substr(kUserInfoPrefix.size());
  {
    // A refusal comes before the method and body checks, so a refused write reaches neither the
    // hook nor the list of writes. The block ends the lock here because search and write_record
    // lock the same mutex again.
    std::lock_guard<std::mutex> lock(shared.mutex);
    auto refused = shared.refusals.find(operation);
    if (refused != shared.refusals.end()) return refused->second;
  }
  if (operation == "Search" && request.method == "POST") return search(shared, request);
  if ((operation == "SetUp" || operation == "Modify") && request.method == "PUT")
    return write_record(shared, operation, request);
  if (operation == "Record" && request.method == "POST") return write_record(shared, operation, request);
  return FakeReply::status_code(4, "notSupport");
}

}  // namespace

FakePersonStore::FakePersonStore(FakeTerminal& terminal) {
  // The route may outlive this object; it keeps the table alive.
  terminal.on("*", std::string(kUserInfoPrefix), [shared = shared_](const FakeRequest& request) {
    try {
      return answer(*shared, request);
    } catch (const json::exception&) {
      return FakeReply::status_code(6, "badJsonContent");
    }
  });
}

void FakePersonStore::refuse(const std::string& operation, FakeReply reply) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // A later refusal for the same operation replaces the earlier one.
  shared_->refusals[operation] = std::move(reply);
}

void FakePersonStore::set_enrolment(const std::string& employee_no, int64_t faces, int64_t fingerprints) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->enrolment[employee_no] = {faces, fingerprints};
}

// A write that has already copied the old hook still runs it; an empty function turns the hook
// off.
void FakePersonStore::set_before_write(std::function<void(const nlohmann::json& user)> hook) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->before_write = std::move(hook);
}

std::optional<nlohmann::json> FakePersonStore::record(const std::string& employee_no) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto found = shared_->records.find(employee_no);
  if (found == shared_->records.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<std::string, nlohmann::json>> FakePersonStore::writes() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->writes;
}

}  // namespace palvex::testing
