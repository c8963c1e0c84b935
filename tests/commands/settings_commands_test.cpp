#include "commands/settings_commands.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <thread>

#include "fakes/command_desk.h"
#include "secure_storage/secrets_table.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A service on loopback that answers scripted JSON per path and records the
// path and Authorization header of every request.
class HealthService {
 public:
  HealthService() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({req.path, req.get_header_value("Authorization")});
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content(R"({"error":"no such path"})", "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the loop runs; a quick destruction would
    // then wait for ever on the thread.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HealthService() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = {status, body};
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
    ASSERT_FALSE(token_.empty());
  }

  std::optional<std::string> secret(const std::string& key) {
    auto conn = desk_.state()->db_conn.lock();
    auto value = secure_storage::read_secret(*conn, desk_.state()->data_key, key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }
  void store_token(const std::string& key, const std::string& value) {
    auto conn = desk_.state()->db_conn.lock();
    ASSERT_TRUE(secure_storage::save_secret(*conn, desk_.state()->data_key, key, value).ok());
  }
  ordered_json test_palvex(const std::string& url, const std::string& token) {
    return desk_.envelope("test_palvex_connection",
                          json{{"session_token", token_}, {"base_url", url}, {"token", token}}.dump());
  }
  ordered_json test_cloud(const std::string& url, const std::string& token) {
    return desk_.envelope("test_cloud_connection",
                          json{{"session_token", token_}, {"api_url", url}, {"token", token}}.dump());
  }

  fakes::CommandDesk desk_;
  std::string token_;
};

TEST_F(SettingsCommandsTest, GetSettingsClampsOnlyWhatItClamps) {
  desk_.set_setting("session_duration_mins", "5");
  desk_.set_setting("auto_lock_minutes", "500");
  desk_.set_setting("attendance_retention_days", "9999");
  desk_.set_setting("palvex_sync_interval_secs", "abc");
  ordered_json reply = desk_.envelope("get_settings", json{{"session_token", token_}}.dump());
  ASSERT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["data"]["session_duration_mins"], 15);
  EXPECT_EQ(reply["data"]["auto_lock_minutes"], 500);
  EXPECT_EQ(reply["data"]["attendance_retention_days"], 3650);
  EXPECT_EQ(reply["data"]["palvex_sync_interval_secs"], 60);
}

TEST_F(SettingsCommandsTest, PalvexTestSendsTheTrimmedTypedTokenToTheTypedAddress) {
  HealthService service;
  service.reply("/backend/api/v1/terminal/health", R"({"status":"healthy"})");
  ordered_json reply = test_palvex(service.origin() + "/backend/api/v1/terminal/health/", "typed-token\n");
  EXPECT_EQ(reply["data"], "Palvex API is healthy.") << reply.dump();
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].second, "Bearer typed-token");
  service.reply("/backend/api/v1/terminal/health", R"({})");
  EXPECT_EQ(test_palvex(service.origin() + "/backend/api/v1/terminal", "t")["data"], "Palvex API is online.");
  // Nothing is stored by a test.
  EXPECT_EQ(secret("palvex_token"), std::nullopt);
}

TEST_F(SettingsCommandsTest, StoredTokensGoOnlyToTheStoredAddress) {
  HealthService service;
  HealthService elsewhere;
  service.reply("/backend/api/v1/terminal/health", R"({"status":"ok"})");
  elsewhere.reply("/backend/api/v1/terminal/health", R"({"status":"ok"})");
  desk_.set_setting("palvex_base_url", service.origin() + "/backend/api/v1/terminal");
  store_token("palvex_token", "stored-secret");

  // No token anywhere.
  HealthService empty;
  EXPECT_EQ(test_palvex(empty.origin(), " ")["message"], "Enter the Palvex API token.");
  EXPECT_TRUE(empty.seen().empty());

  // The stored address, written differently: the stored token is used.
  ordered_json same = test_palvex(" " + service.origin() + "/backend/api/v1/terminal/health/ ", "");
  EXPECT_EQ(same["ok"], true) << same.dump();
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].second, "Bearer stored-secret");

  // Another address: the stored token is not sent; the token is asked for.
  ordered_json other = test_palvex(elsewhere.origin() + "/backend/api/v1/terminal", "  ");
  EXPECT_EQ(other["message"], "Enter the Palvex API token.");
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(SettingsCommandsTest, CloudTestChecksHealthThenOneAuthorisedRead) {
  HealthService cloud;
  cloud.reply("/api/v1/attendance/today", R"({"data":[]})");
  struct Case {
    std::optional<std::string> health;
    std::string expected;  // message or data
    size_t requests;
  };
  const Case cases[] = {
      {R"({"success":true})", "Attendance cloud is online.", 2},
      {R"({"status":"up"})", "Attendance cloud is online.", 2},
      {R"({"success":"false"})", "Attendance cloud is online.", 2},
      {R"({"success":false})", "The attendance cloud is not ready.", 1},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.health);
    cloud.reply("/api/v1/health", *c.health);
    // A base with a trailing slash still reaches "/api/v1/health".
    ordered_json reply = test_cloud(cloud.origin() + "/", "cloud-token\r\n");
    EXPECT_EQ(reply["ok"] == true ? reply["data"] : reply["message"], c.expected) << reply.dump();
    auto seen = cloud.seen();
    ASSERT_EQ(seen.size() - before, c.requests);
    EXPECT_EQ(seen[before].first, "/api/v1/health");
    EXPECT_EQ(seen[before].second, "");  // the health check carries no token
    if (c.requests == 2) {
      EXPECT_EQ(seen[before + 1].first, "/api/v1/attendance/today");
      EXPECT_EQ(seen[before + 1].second, "Bearer cloud-token");
    }
    before = seen.size();
  }
  EXPECT_EQ(test_cloud(cloud.origin(), "")["message"], "Enter the attendance cloud token.");
  EXPECT_EQ(cloud.seen().size(), before);
}

}  // namespace
}  // namespace palvex::commands
