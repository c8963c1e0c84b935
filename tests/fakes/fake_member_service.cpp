/*
 * Serves the member API and its images over loopback from replies that tests script. The factories
 * build MemberServiceReply values; the script functions store them; a GET is recorded, matched by
 * scripted() and sent by serve(), which also plays out delays, hangs and cut-off bodies. The mutex
 * guards scripts, records and the release flag, and replies are copied out under it, so a script
 * can be replaced while an older reply is still being sent. Destruction releases held replies
 * before it stops the server.
 */
#include "fakes/fake_member_service.h"

#include <httplib.h>

#include <stdexcept>

namespace palvex::testing {
namespace {

// Removed whole from a request path, so "/backend/api/v1/terminal/members/12" is recorded and
// looked up as "members/12". For images only the leading slash goes, which leaves "images/" in
// place.
constexpr const char* kBasePath = "/backend/api/v1/terminal/";
constexpr const char* kImagePath = "/images/";
// A hanging reply never outlives this, so a forgotten release cannot wedge a run.
constexpr auto kLongestHang = std::chrono::seconds(60);

}  // namespace

MemberServiceReply MemberServiceReply::json(const nlohmann::json& value, int status) {
  MemberServiceReply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

MemberServiceReply MemberServiceReply::unauthorized() { return json({{"error", "Invalid terminal token"}}, 401); }

// With a text the body is a JSON error object; without one it is plain text, so clients meet a 500
// they cannot parse as JSON.
MemberServiceReply MemberServiceReply::server_error(const std::optional<std::string>& error_text) {
  if (error_text) return json({{"error", *error_text}}, 500);
  MemberServiceReply reply;
  reply.status = 500;
  reply.body = "Internal Server Error";
  reply.content_type = "text/plain";
  return reply;
}

MemberServiceReply MemberServiceReply::no_content() {
  MemberServiceReply reply;
  reply.status = 204;
  reply.content_type.clear();
  return reply;
}

MemberServiceReply MemberServiceReply::not_json() {
  MemberServiceReply reply;
  reply.body = "<html><body>maintenance</body></html>";
  reply.content_type = "text/html";
  return reply;
}

// The first record has a numeric id and the second has "2" as text, so one list mixes a good and a
// bad record.
MemberServiceReply MemberServiceReply::bad_record() {
  MemberServiceReply reply;
  reply.body = R"({"data":[{"palvex_user_id":1,"name":"Ana"},{"palvex_user_id":"2","name":"Ben"}]})";
  return reply;
}

// Written as raw text because a nlohmann::json object holds a key only once and could not produce
// this body.
MemberServiceReply MemberServiceReply::duplicate_keys() {
  MemberServiceReply reply;
  reply.body = R"({"data":[{"palvex_user_id":1,"access_allowed":false,"access_allowed":true}]})";
  return reply;
}

// Takes the full body; serve() sends only its first half.
MemberServiceReply MemberServiceReply::truncated(std::string body) {
  MemberServiceReply reply;
  reply.body = std::move(body);
  reply.mode = Mode::Truncated;
  return reply;
}

MemberServiceReply MemberServiceReply::hang() {
  MemberServiceReply reply;
  reply.mode = Mode::Hang;
  return reply;
}

MemberServiceReply MemberServiceReply::redirect(std::string location) {
  MemberServiceReply reply;
  reply.status = 302;
  reply.location = std::move(location);
  reply.content_type = "text/plain";
  return reply;
}

// Fills the body with a repeatable pattern, so a download can be compared byte by byte: 7, 38, 69
// and so on, wrapping at 256 (index 9 gives 286, stored as 30).
MemberServiceReply MemberServiceReply::image(size_t size, std::string content_type) {
  MemberServiceReply reply;
  reply.body.resize(size);
  for (size_t i = 0; i < size; ++i) reply.body[i] = static_cast<char>(i * 31 + 7);
  reply.content_type = std::move(content_type);
  return reply;
}

nlohmann::json fake_member(int64_t palvex_user_id, const std::string& name, bool access_allowed,
                           const std::optional<std::string>& profile_image) {
  nlohmann::json member = {
      {"palvex_user_id", palvex_user_id},
      {"name", name},
      {"account_status", "active"},
      {"access_allowed", access_allowed},
      {"updated_at", "2026-03-01T08:00:00+00:00"},
      {"membership",
       {{"membership_id", palvex_user_id * 10},
        {"membership_type", "monthly"},
        {"membership_status", "active"},
        {"plan_name", "Standard"},
        {"start_date", "2026-01-01"},
        {"end_date", "2026-12-31"},
        {"payment_type", "card"},
        {"payment_status", "paid"}}},
  };
  // Without an image the key is absent, not null.
  if (profile_image) member["profile_image"] = *profile_image;
  return member;
}

nlohmann::json fake_member_list(const std::vector<nlohmann::json>& members, const std::optional<std::string>& server_time) {
  nlohmann::json list = {{"data", members}};
  if (server_time) list["meta"] = {{"server_time", *server_time}};
  return list;
}

FakeMemberService::FakeMemberService() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    MemberServiceRequest record;
    record.method = request.method;
    record.received_at = std::chrono::system_clock::now();
    record.authorization = request.get_header_value("Authorization");
    // Tells a missing parameter from an empty one: "updated_since=" still counts as an incremental
    // request.
    if (request.has_param("updated_since")) record.updated_since = request.get_param_value("updated_since");
    const std::string& path = request.path;
    std::optional<MemberServiceReply> reply;
    if (path.rfind(kBasePath, 0) == 0) {
      record.path = path.substr(std::string(kBasePath).size());
    } else if (path.rfind(kImagePath, 0) == 0) {
      record.path = path.substr(1);
    } else {
      record.path = path;
    }
    {
      // Recorded before a reply is looked up, so a test sees requests that end in 404 and those
      // still hanging. The lock ends with this block because scripted() takes it again.
      std::lock_guard lock(mutex_);
      requests_.push_back(record);
    }
    reply = scripted(record.path, record.updated_since.has_value());
    if (!reply) {
      response.status = 404;
      response.set_content(R"({"error":"Not found"})", "application/json");
      return;
    }
    serve(record.path, *reply, &response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake member service could not bind to loopback");
  // The socket already listens: requests queue until the thread accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeMemberService::~FakeMemberService() {
  // Must come first: a handler still held would keep the join below waiting.
  release_hangs();
  // stop() is lost on a server whose accept loop has not started yet.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMemberService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeMemberService::base_url() const { return origin() + "/backend/api/v1/terminal"; }
std::string FakeMemberService::image_url(const std::string& name) const { return origin() + kImagePath + name; }

void FakeMemberService::script_full_list(MemberServiceReply reply) {
  std::lock_guard lock(mutex_);
  full_list_ = std::move(reply);
}

void FakeMemberService::script_incremental_list(MemberServiceReply reply) {
  std::lock_guard lock(mutex_);
  incremental_list_ = std::move(reply);
}

void FakeMemberService::script_member(int64_t palvex_user_id, MemberServiceReply reply) {
  std::lock_guard lock(mutex_);
  members_[palvex_user_id] = std::move(reply);
}

void FakeMemberService::script_image(const std::string& name, MemberServiceReply reply) {
  std::lock_guard lock(mutex_);
  images_[name] = std::move(reply);
}

std::vector<MemberServiceRequest> FakeMemberService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeMemberService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// With the flag set, a Hang reply served later does not wait either.
void FakeMemberService::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    hangs_released_ = true;
  }
  released_.notify_all();
}

std::optional<MemberServiceReply> FakeMemberService::scripted(const std::string& path, bool incremental) const {
  std::lock_guard lock(mutex_);
  // The connection test of the settings and the first-run wizard.
  if (path == "health") return MemberServiceReply::json({{"status", "online"}});
  if (path == "members") {
    const auto& list = incremental ? incremental_list_ : full_list_;
    // An unscripted list is an empty one, not a 404, so a sync against a fresh fake succeeds with
    // no members.
    return list ? *list : MemberServiceReply::json({{"data", nlohmann::json::array()}});
  }
  if (path.rfind("members/", 0) == 0) {
    try {
      // The 8 is the length of "members/". An id that is not a number or does not fit makes stoll
      // throw, which ends as a 404 like an unknown member.
      auto it = members_.find(std::stoll(path.substr(8)));
      if (it != members_.end()) return it->second;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  if (path.rfind("images/", 0) == 0) {
    auto it = images_.find(path.substr(7));
    if (it != images_.end()) return it->second;
  }
  return std::nullopt;
}

// raw_response must point to an httplib::Response. The delay runs first, without the lock, and
// adds to the time of a hang.
void FakeMemberService::serve(const std::string&, const MemberServiceReply& reply, void* raw_response) {
  auto& response = *static_cast<httplib::Response*>(raw_response);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  MemberServiceReply::Mode mode = reply.mode;
  if (mode == MemberServiceReply::Mode::Hang) {
    std::unique_lock lock(mutex_);
    // Ends on release or at the time limit. Either way the client gets a broken body, so a hang
    // does not turn into a good reply.
    released_.wait_for(lock, kLongestHang, [this] { return hangs_released_; });
    mode = MemberServiceReply::Mode::Truncated;
  }
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  if (mode == MemberServiceReply::Mode::Truncated) {
    // Announce more than is sent, then drop the connection mid-body.
    std::string part = reply.body.substr(0, reply.body.size() / 2);
    // A 100-byte body announces 164 bytes and sends 50; an empty one announces 64 and sends none.
    // Returning false makes httplib give up the response, so the client sees the connection end
    // early.
    response.set_content_provider(reply.body.size() + 64, reply.content_type,
                                  [part](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0 && !part.empty()) sink.write(part.data(), part.size());
                                    return false;
                                  });
    return;
  }
  // A 204 carries no body, so neither content nor a content type is set.
  if (reply.status == 204) return;
  response.set_content(reply.body, reply.content_type);
}

}  // namespace palvex::testing
