// A scriptable attendance cloud on loopback. By default it behaves like a
// healthy cloud that stores what it receives: batch rows answer "created"
// the first time and "duplicate" after, members answer "saved". Every
// request is recorded. Tests script faults per endpoint.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace palvex::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  // The first header of that name, compared without regard to case.
  std::string header(const std::string& name) const;
};

// Today is the attendance read that the desk's connection test makes.
enum class CloudEndpoint { Health, Attendance, DeviceEvents, Members, Heartbeat, Today };

// How one endpoint answers.
enum class CloudFault {
  None,
  Unauthorized,          // 401 {"error": "invalid token"}
  ServerError,           // 500 {"error": "cloud storage unavailable"}
  Hang,                  // holds the request until released or destroyed
  SuccessWithoutResults  // 200 {"success": true}
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at a free port (or at `port` when not 0).
  explicit FakeCloud(int port = 0);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void set_fault(CloudEndpoint endpoint, CloudFault fault);
  // The health reply body while the endpoint has no fault.
  void set_health_reply(const nlohmann::json& reply);
  // A scripted status that leaves the row out of the reply's results.
  static constexpr const char* kOmitResult = "(no result)";

  // Per-row answer for one uuid of a batch (attendance or device events):
  // a status text, "" to send the entry without a status, or kOmitResult.
  void set_row_status(const std::string& event_uuid, const std::string& status, const std::string& message = "");
  void clear_row_status(const std::string& event_uuid);
  // Per-member answer of the snapshot endpoint instead of "saved" (or
  // kOmitResult).
  void set_member_status(int64_t palvex_user_id, const std::string& status);
  // Entries appended to every batch reply (for uuids that were not sent).
  void add_extra_result(const nlohmann::json& entry);
  // Runs on the server's thread after a request to `endpoint` is recorded and
  // before it is answered (the desk is then waiting for the reply).
  void set_before_reply(CloudEndpoint endpoint, std::function<void()> hook);
  // Answers `method` on a path that is not one of the endpoints above (such
  // as the partner key service) with this status and body.
  void set_path_reply(const std::string& method, const std::string& path, int status, const std::string& body);
  // Ends every held request (each answers 503) and stops holding new ones.
  void release_hangs();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  size_t hanging_count() const;
  // How often a uuid was answered "created", across both batch endpoints.
  std::map<std::string, int> created_counts() const;
  std::set<int64_t> saved_members() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply handle(CloudEndpoint endpoint, const RecordedRequest& request);
  Reply batch_reply(CloudEndpoint endpoint, const std::string& body);
  Reply member_reply(const std::string& body);
  bool hold();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hangs_released_ = false;
  size_t hanging_ = 0;
  std::map<CloudEndpoint, CloudFault> faults_;
  std::map<CloudEndpoint, std::function<void()>> before_reply_;
  nlohmann::json health_reply_;
  std::map<std::string, std::pair<std::string, std::string>> row_status_;
  std::map<int64_t, std::string> member_status_;
  std::vector<nlohmann::json> extra_results_;
  std::map<std::pair<std::string, std::string>, Reply> path_replies_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> created_;
  std::set<std::string> accepted_;
  std::set<int64_t> saved_members_;
};

}  // namespace palvex::fakes
