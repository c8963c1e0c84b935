/*
 * Runs an HTTP server on its own thread and answers from tables that the test fills in. A request
 * is recorded first; a known path then goes through handle(), which applies the endpoint's hook
 * and fault before building a normal reply, while another path gets its scripted reply or a 404.
 * One mutex guards the tables, the records and the hang state, because server threads and the test
 * use them at the same time. It is released while a hook runs or a request is held, so the test
 * can still inspect and change the fake then.
 */
#include "fakes/fake_cloud.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <stdexcept>

namespace palvex::fakes {

namespace {

using nlohmann::json;

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can be.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Paths must match exactly. A path listed here does not reach the replies set with
// set_path_reply().
const std::map<std::string, CloudEndpoint>& routes() {
  static const std::map<std::string, CloudEndpoint> table = {
      {"/api/v1/health", CloudEndpoint::Health},
      {"/api/v1/attendance/batch", CloudEndpoint::Attendance},
      {"/api/v1/device/events/batch", CloudEndpoint::DeviceEvents},
      {"/api/v1/members/snapshot", CloudEndpoint::Members},
      {"/api/v1/device/heartbeat", CloudEndpoint::Heartbeat},
      {"/api/v1/attendance/today", CloudEndpoint::Today},
  };
  return table;
}

}  // namespace

// A missing header and one with an empty value both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

FakeCloud::FakeCloud(int port) : server_(std::make_unique<httplib::Server>()) {
  health_reply_ = json{{"success", true}, {"status", "ok"}};
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) recorded.headers.emplace(key, value);
    const auto route = routes().find(req.path);
    Reply reply;
    if (route == routes().end()) {
      std::lock_guard lock(mutex_);
      // handle() records requests for known endpoints; this branch does not call it, so it records
      // its own.
      requests_.push_back(recorded);
      auto scripted = path_replies_.find({req.method, req.path});
      reply = scripted != path_replies_.end() ? scripted->second : Reply{404, R"({"error":"not found"})"};
    } else {
      reply = handle(route->second, recorded);
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  server_->set_keep_alive_max_count(1);  // one request per connection, like the desk sends
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // A fixed port that is taken becomes -1 and ends in the exception below, before the thread
  // starts.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake cloud could not bind to loopback");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so that a
  // short-lived fake can always be stopped.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(mutex_);
    // Held requests wait without a time limit, so they must be let go before the server is stopped
    // and joined; otherwise the join could wait forever on a handler.
    hangs_released_ = true;
  }
  released_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::set_fault(CloudEndpoint endpoint, CloudFault fault) {
  std::lock_guard lock(mutex_);
  faults_[endpoint] = fault;
  // Arms holding again after an earlier release. Other faults leave the flag alone, so requests
  // already held stay held when the endpoint's fault is changed.
  if (fault == CloudFault::Hang) hangs_released_ = false;
}

void FakeCloud::set_path_reply(const std::string& method, const std::string& path, int status,
                               const std::string& body) {
  std::lock_guard lock(mutex_);
  path_replies_[{method, path}] = Reply{status, body};
}

void FakeCloud::set_health_reply(const json& reply) {
  std::lock_guard lock(mutex_);
  health_reply_ = reply;
}

void FakeCloud::set_row_status(const std::string& event_uuid, const std::string& status, const std::string& message) {
  std::lock_guard lock(mutex_);
  row_status_[event_uuid] = {status, message};
}

// The uuid returns to the normal created/duplicate rule. Scripted answers do not mark it as
// accepted, so a row that only ever got scripted answers is "created" the next time.
void FakeCloud::clear_row_status(const std::string& event_uuid) {
  std::lock_guard lock(mutex_);
  row_status_.erase(event_uuid);
}

void FakeCloud::set_member_status(int64_t palvex_user_id, const std::string& status) {
  std::lock_guard lock(mutex_);
  member_status_[palvex_user_id] = status;
}

void FakeCloud::add_extra_result(const json& entry) {
  std::lock_guard lock(mutex_);
  extra_results_.push_back(entry);
}

void FakeCloud::set_before_reply(CloudEndpoint endpoint, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_reply_[endpoint] = std::move(hook);
}

// The Hang fault itself stays set: later requests to that endpoint pass through hold() without
// waiting and get the 503 at once.
void FakeCloud::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    hangs_released_ = true;
  }
  released_.notify_all();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeCloud::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeCloud::hanging_count() const {
  std::lock_guard lock(mutex_);
  return hanging_;
}

std::map<std::string, int> FakeCloud::created_counts() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::set<int64_t> FakeCloud::saved_members() const {
  std::lock_guard lock(mutex_);
  return saved_members_;
}

// Waiting gives up the mutex, so other requests and hanging_count() go on meanwhile. The count
// includes this request until it wakes and holds the mutex again.
bool FakeCloud::hold() {
  std::unique_lock lock(mutex_);
  ++hanging_;
  released_.wait(lock, [this] { return hangs_released_; });
  --hanging_;
  return true;
}

// Fault and hook are copied under the lock, and the hook then runs without it, so it may call this
// object's own setters and getters. A fault set by the hook applies from the next request, but a
// row or member status it sets already shows in this reply, since those are looked up later.
FakeCloud::Reply FakeCloud::handle(CloudEndpoint endpoint, const RecordedRequest& request) {
  CloudFault fault;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto it = faults_.find(endpoint);
    fault = it == faults_.end() ? CloudFault::None : it->second;
    const auto hook_it = before_reply_.find(endpoint);
    if (hook_it != before_reply_.end()) hook = hook_it->second;
  }
  if (hook) hook();
  switch (fault) {
    case CloudFault::Unauthorized:
      return {401, R"({"error":"invalid token"})"};
    case CloudFault::ServerError:
      return {500, R"({"error":"cloud storage unavailable"})"};
    case CloudFault::Hang:
      // Returns only once hangs are released; the 503 shows the client that the request was not
      // stored.
      hold();
      return {503, R"({"error":"released"})"};
    case CloudFault::SuccessWithoutResults:
      return {200, R"({"success":true})"};
    case CloudFault::None:
      break;
  }
  switch (endpoint) {
    case CloudEndpoint::Health: {
      std::lock_guard lock(mutex_);
      return {200, health_reply_.dump()};
    }
    case CloudEndpoint::Attendance:
    case CloudEndpoint::DeviceEvents:
      return batch_reply(endpoint, request.body);
    case CloudEndpoint::Members:
      return member_reply(request.body);
    case CloudEndpoint::Heartbeat:
      return {200, R"({"success":true})"};
    case CloudEndpoint::Today:
      return {200, R"({"success":true,"data":[]})"};
  }
  return {500, "{}"};
}

FakeCloud::Reply FakeCloud::batch_reply(CloudEndpoint endpoint, const std::string& body) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so gets the 400.
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("events") || !parsed["events"].is_array()) {
    return {400, R"({"error":"events missing"})"};
  }
  // Keeps the two endpoints apart in accepted_: one uuid sent to both is "created" twice, and
  // created_counts() then gives 2 for it.
  const std::string prefix = endpoint == CloudEndpoint::Attendance ? "attendance:" : "device:";
  std::lock_guard lock(mutex_);
  json results = json::array();
  for (const auto& event : parsed["events"]) {
    // A row without a text uuid is skipped and gets no result, so the results can be fewer than
    // the events.
    if (!event.is_object() || !event.contains("event_uuid") || !event["event_uuid"].is_string()) continue;
    const std::string uuid = event["event_uuid"].get<std::string>();
    json entry{{"event_uuid", uuid}};
    const auto scripted = row_status_.find(uuid);
    if (scripted != row_status_.end() && scripted->second.first == kOmitResult) continue;
    // A scripted row bypasses accepted_ and created_, even when its scripted status is "created".
    if (scripted != row_status_.end()) {
      if (!scripted->second.first.empty()) entry["status"] = scripted->second.first;
      if (!scripted->second.second.empty()) entry["message"] = scripted->second.second;
    } else if (accepted_.insert(prefix + uuid).second) {
      entry["status"] = "created";
      ++created_[uuid];
    } else {
      entry["status"] = "duplicate";
    }
    results.push_back(entry);
  }
  for (const auto& extra : extra_results_) results.push_back(extra);
  return {200, json{{"success", true}, {"results", results}}.dump()};
}

// Same shape as batch_reply(), but without duplicate tracking: a member sent again is "saved"
// again.
FakeCloud::Reply FakeCloud::member_reply(const std::string& body) {
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("members") || !parsed["members"].is_array()) {
    return {400, R"({"error":"members missing"})"};
  }
  std::lock_guard lock(mutex_);
  json results = json::array();
  for (const auto& member : parsed["members"]) {
    // The id must be a JSON integer: 5 is taken, while "5" and 5.0 are skipped without a result.
    if (!member.is_object() || !member.contains("palvex_user_id") || !member["palvex_user_id"].is_number_integer()) {
      continue;
    }
    const int64_t id = member["palvex_user_id"].get<int64_t>();
    const auto scripted = member_status_.find(id);
    const std::string status = scripted == member_status_.end() ? "saved" : scripted->second;
    if (status == kOmitResult) continue;
    // Only ids answered "saved" enter the set, so a scripted rejection leaves the member out of
    // saved_members().
    if (status == "saved") saved_members_.insert(id);
    results.push_back(json{{"palvex_user_id", id}, {"status", status}});
  }
  return {200, json{{"success", true}, {"results", results}}.dump()};
}

}  // namespace palvex::fakes
