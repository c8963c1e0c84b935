// A member service on loopback for tests and benchmarks: scripted replies
// for the member list (full and incremental), single members and photos,
// and a record of every request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace palvex::testing {

struct MemberServiceReply {
  enum class Mode {
    Normal,
    Truncated,  // announces the whole body, sends part of it, then closes
    Hang,       // answers nothing until the fake is released or stopped
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Mode mode = Mode::Normal;
  std::string location;  // Location header, for redirects
  std::chrono::milliseconds delay{0};

  static MemberServiceReply json(const nlohmann::json& value, int status = 200);
  static MemberServiceReply unauthorized();
  // A 500 whose body carries {"error": text}, or a bare 500 without one.
  static MemberServiceReply server_error(const std::optional<std::string>& error_text);
  static MemberServiceReply no_content();
  static MemberServiceReply not_json();
  // A list whose second record carries its id as a text.
  static MemberServiceReply bad_record();
  // A list whose record gives one key twice (the plain parser keeps the last).
  static MemberServiceReply duplicate_keys();
  static MemberServiceReply truncated(std::string body);
  static MemberServiceReply hang();
  static MemberServiceReply redirect(std::string location);
  // `size` bytes of image data with the given Content-Type.
  static MemberServiceReply image(size_t size, std::string content_type = "image/jpeg");
};

struct MemberServiceRequest {
  std::string method;
  std::string path;  // below the base path, e.g. "members" or "members/7"
  std::optional<std::string> updated_since;
  std::string authorization;
  std::chrono::system_clock::time_point received_at;
};

// A member record as the service sends it.
nlohmann::json fake_member(int64_t palvex_user_id, const std::string& name, bool access_allowed = true,
                           const std::optional<std::string>& profile_image = std::nullopt);
// {"data": members, "meta": {"server_time": ...}} (no meta when absent).
nlohmann::json fake_member_list(const std::vector<nlohmann::json>& members,
                                const std::optional<std::string>& server_time = std::nullopt);

class FakeMemberService {
 public:
  FakeMemberService();  // listens on 127.0.0.1 at a free port
  ~FakeMemberService();
  FakeMemberService(const FakeMemberService&) = delete;
  FakeMemberService& operator=(const FakeMemberService&) = delete;

  std::string origin() const;    // http://127.0.0.1:PORT
  std::string base_url() const;  // origin + "/backend/api/v1/terminal"
  std::string image_url(const std::string& name) const;  // origin + "/images/" + name

  // GET members without updated_since / with it / members/{id}. Unscripted
  // lists answer {"data": []}; unscripted members and images a 404.
  void script_full_list(MemberServiceReply reply);
  void script_incremental_list(MemberServiceReply reply);
  void script_member(int64_t palvex_user_id, MemberServiceReply reply);
  void script_image(const std::string& name, MemberServiceReply reply);

  std::vector<MemberServiceRequest> requests() const;
  size_t request_count() const;
  // Lets every hanging reply end (as a closed connection).
  void release_hangs();

 private:
  void serve(const std::string& path_below_base, const MemberServiceReply& reply, void* response);
  std::optional<MemberServiceReply> scripted(const std::string& path, bool incremental) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hangs_released_ = false;
  std::optional<MemberServiceReply> full_list_;
  std::optional<MemberServiceReply> incremental_list_;
  std::map<int64_t, MemberServiceReply> members_;
  std::map<std::string, MemberServiceReply> images_;
  std::vector<MemberServiceRequest> requests_;
};

}  // namespace palvex::testing
