#include "sync/cloud_pass.h"

#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_cloud.h"
#include "secure_storage/secrets_table.h"
#include "sync/service_request.h"
#include "sync/sync_fixture.h"

namespace palvex::sync {
namespace {

using fakes::CloudEndpoint;
using fakes::CloudFault;
using fakes::FakeCloud;
using nlohmann::json;

// A loopback port where nothing listens any more.
int closed_port() {
  FakeCloud gone;
  return gone.port();
}

std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

class CloudPassTest : public testing_support::SyncDbTest {
 protected:
  void SetUp() override {
    SyncDbTest::SetUp();
    saved_limits_ = service_limits();
    ServiceLimits limits;
    limits.total_timeout = std::chrono::milliseconds(1500);
    limits.connect_timeout = std::chrono::milliseconds(1000);
    set_service_limits(limits);
    // Recovery never leaves this machine in tests.
    set_fallback_cloud_url(loopback_url(closed_port()));
  }
  void TearDown() override { set_service_limits(saved_limits_); }

  void configure(const std::string& url, const std::string& token = "cloud-token",
                 const std::string& installation = "inst-1") {
    auto conn = state_->db_conn.lock();
    ASSERT_TRUE(db::write_setting(*conn, "cloud_api_url", url).ok());
    ASSERT_TRUE(db::write_setting(*conn, "installation_uuid", installation).ok());
    ASSERT_TRUE(secure_storage::save_secret(*conn, state_->data_key, "cloud_token", token).ok());
  }

  std::string pass() {
    auto text = run_cloud_sync(state_);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().detail);
    return text.value_or("<error>");
  }

  std::string sync_state(const std::string& key) {
    return text("SELECT value FROM sync_state WHERE key = '" + key + "'");
  }

  std::vector<std::string> paths(const FakeCloud& cloud) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  ServiceLimits saved_limits_;
};

TEST_F(CloudPassTest, MissingSettingsMeanNotConfigured) {
  FakeCloud cloud;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "tok", "inst"}, {cloud.base_url(), "", "inst"}, {cloud.base_url(), "tok", ""}, {"  /health/ ", "tok", "inst"}};
  for (const auto& [url, token, installation] : cases) {
    configure(url, token, installation);
    EXPECT_EQ(pass(), "not_configured") << url << "|" << token << "|" << installation;
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudPassTest, HealthyPassUploadsEverythingInOrder) {
  FakeCloud cloud;
  configure(cloud.base_url() + "/api/v1/health/");
  add_visit("v1");
  add_device_event("e1");
  add_member(5, "Five");
  exec("INSERT INTO sync_state (key, value, updated_at) VALUES ('last_sync_error', 'old failure', 'now')");
  EXPECT_EQ(pass(), "synced");
  EXPECT_EQ(paths(cloud), (std::vector<std::string>{"GET /api/v1/health", "POST /api/v1/attendance/batch",
                                                    "POST /api/v1/device/events/batch", "POST /api/v1/members/snapshot",
                                                    "POST /api/v1/device/heartbeat"}));
  const auto requests = cloud.requests();
  EXPECT_EQ(requests[0].header("Authorization"), "");
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("Authorization"), "Bearer cloud-token");
  EXPECT_EQ(sync_state("last_sync_error"), "");
  EXPECT_NE(sync_state("last_cloud_sync_at"), "<none>");

  // Terminal pushes still waiting make the pass "pending"; with nothing to
  // upload only the probe and the heartbeat go out.
  add_push_item("push-1");
  EXPECT_EQ(pass(), "pending");
  EXPECT_EQ(cloud.requests().size(), 7u);
}

TEST_F(CloudPassTest, UnreachableCloudIsOfflineAndMarksTheQueue) {
  configure(loopback_url(closed_port()));
  add_visit("v1");
  EXPECT_EQ(pass(), "offline");
  EXPECT_EQ(sync_state("last_sync_error"), std::string(kCloudUnreachableMessage));
  EXPECT_EQ(text("SELECT last_error FROM sync_queue WHERE entity_id = 'v1'"), std::string(kCloudUnreachableMessage));
  EXPECT_EQ(text("SELECT attempts FROM sync_queue WHERE entity_id = 'v1'"), "1");
  EXPECT_EQ(sync_state("last_cloud_sync_at"), "<none>");
}

TEST_F(CloudPassTest, AttendanceFailureEndsThePass) {
  struct Case {
    CloudFault fault;
    std::string text;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {CloudFault::Unauthorized, "error", "The service rejected the token."},
      {CloudFault::ServerError, "error", "cloud storage unavailable"},
      {CloudFault::Hang, "offline", "The service timed out."},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    configure(cloud.base_url());
    exec("DELETE FROM attendance_events; DELETE FROM sync_queue");
    add_visit("v1");
    cloud.set_fault(CloudEndpoint::Attendance, c.fault);
    EXPECT_EQ(pass(), c.text) << c.last_error;
    cloud.release_hangs();
    EXPECT_EQ(sync_state("last_sync_error"), c.last_error);
    EXPECT_EQ(text("SELECT last_error FROM sync_queue WHERE entity_id = 'v1'"), c.last_error);
    EXPECT_EQ(paths(cloud), (std::vector<std::string>{"GET /api/v1/health", "POST /api/v1/attendance/batch"}));
  }
}

TEST_F(CloudPassTest, LaterUploadFailuresOnlyWarn) {
  FakeCloud cloud;
  configure(cloud.base_url());
  add_device_event("e1");
  add_member(1, "One");
  for (auto endpoint : {CloudEndpoint::DeviceEvents, CloudEndpoint::Members, CloudEndpoint::Heartbeat}) {
    cloud.set_fault(endpoint, CloudFault::ServerError);
  }
  testing::LogCapture log;
  EXPECT_EQ(pass(), "synced");
  EXPECT_TRUE(log.contains("device event upload will retry"));
  EXPECT_TRUE(log.contains("member snapshot upload will retry"));
  EXPECT_TRUE(log.contains("device heartbeat will retry"));
  EXPECT_EQ(cloud.requests().size(), 4u);  // health, events, members, heartbeat
}

TEST_F(CloudPassTest, TokenIsNotSentOverPlainHttpToAnotherHost) {
  FakeCloud cloud;
  // Not a loopback name, though the traffic stays on this machine.
  configure("http://0.0.0.0:" + std::to_string(cloud.port()));
  add_visit("v1");
  EXPECT_EQ(pass(), "error");
  EXPECT_NE(sync_state("last_sync_error").find("https"), std::string::npos);
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.header("Authorization"), "") << r.path;
}

TEST_F(CloudPassTest, RecoveryTriesOnlyTheConfiguredAndDefaultAddresses) {
  struct Case {
    std::string name;
    bool configured_up;
    bool configured_healthy;
    bool fallback_up;
    std::string expected;  // "configured", "fallback" or "none"
  };
  const std::vector<Case> cases = {
      {"configured answers", true, true, true, "configured"},
      {"configured down", false, false, true, "fallback"},
      {"configured unhealthy", true, false, true, "fallback"},
      {"nothing answers", false, false, false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud configured_cloud;
    FakeCloud fallback_cloud;
    const std::string configured = c.configured_up ? configured_cloud.base_url() : loopback_url(closed_port());
    if (!c.configured_healthy) configured_cloud.set_health_reply({{"success", false}});
    set_fallback_cloud_url(c.fallback_up ? fallback_cloud.base_url() + "/" : loopback_url(closed_port()));
    configure(configured);

    const auto found = recover_cloud_url(*state_, configured);
    const std::string stored = text("SELECT value FROM settings WHERE key = 'cloud_api_url'");
    if (c.expected == "configured") {
      EXPECT_EQ(found, configured);
      EXPECT_TRUE(fallback_cloud.requests().empty());
    } else if (c.expected == "fallback") {
      EXPECT_EQ(found, fallback_cloud.base_url());
      // A loopback configuration is replaced for good by the working default.
      EXPECT_EQ(stored, fallback_cloud.base_url());
    } else {
      EXPECT_EQ(found, std::nullopt);
      EXPECT_EQ(stored, configured);
    }
    EXPECT_LE(configured_cloud.requests().size(), 1u);
    EXPECT_LE(fallback_cloud.requests().size(), 1u);
  }
}

// A backlog drains at the speed of the cloud, not at one batch per pass; a
// reply that accepts nothing ends the pass instead of resending for ever.
TEST_F(CloudPassTest, FullBatchesAreFollowedAtOnceWhileTheyMakeProgress) {
  FakeCloud cloud;
  configure(cloud.base_url());
  for (int i = 0; i < 350; ++i) add_visit("visit-" + std::to_string(i));
  EXPECT_EQ(pass(), "synced");
  const auto batches = cloud.requests_to("/api/v1/attendance/batch");
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(json::parse(batches.back().body)["events"].size(), 50u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'synced'"), 350);

  for (int i = 0; i < 250; ++i) add_visit("stuck-" + std::to_string(i));
  cloud.set_fault(CloudEndpoint::Attendance, CloudFault::SuccessWithoutResults);
  EXPECT_EQ(pass(), "pending");
  EXPECT_EQ(cloud.requests_to("/api/v1/attendance/batch").size(), 5u);
}

// The recovery writes the configured address into the log; credentials in
// it must never reach the file.
TEST_F(CloudPassTest, RecoveryLinesNeverCarryUrlCredentials) {
  FakeCloud fallback_cloud;
  set_fallback_cloud_url(fallback_cloud.base_url());
  const std::string configured =
      "http://desk-user:hunter2-secret@127.0.0.1:" + std::to_string(closed_port()) + "/cloud?key=query-secret";
  configure(configured);
  palvex::testing::LogCapture capture;
  ASSERT_EQ(recover_cloud_url(*state_, configured), fallback_cloud.base_url());
  bool recovery_line = false;
  for (const auto& line : capture.lines()) {
    recovery_line = recovery_line || line.find("cloud API URL recovered via fallback") != std::string::npos;
    EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("desk-user"), std::string::npos) << line;
    EXPECT_EQ(line.find("query-secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(recovery_line);
  EXPECT_TRUE(capture.contains("from=http://127.0.0.1:")) << "the address itself stays readable";
}

// Visits recorded while the cloud is away all arrive exactly once after it
// comes back.
TEST_F(CloudPassTest, OutageThenRecoveryUploadsEveryVisitOnce) {
  int port;
  {
    FakeCloud first;
    port = first.port();
  }
  configure(loopback_url(port));
  std::set<std::string> recorded;
  auto record = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string uuid = "visit-" + std::to_string(recorded.size());
      add_visit(uuid);
      recorded.insert(uuid);
    }
  };
  record(30);
  EXPECT_EQ(pass(), "offline");
  record(120);
  EXPECT_EQ(pass(), "offline");

  FakeCloud cloud(port);
  // The first batch after the outage fails on the cloud's side.
  cloud.set_fault(CloudEndpoint::Attendance, CloudFault::ServerError);
  EXPECT_EQ(pass(), "error");
  cloud.set_fault(CloudEndpoint::Attendance, CloudFault::None);
  // While full batches come back the pass sends the next at once, so the
  // whole backlog goes in this one pass.
  EXPECT_EQ(pass(), "synced");
  record(60);
  std::string last;
  for (int i = 0; i < 10 && last != "synced"; ++i) last = pass();
  EXPECT_EQ(last, "synced");

  std::map<std::string, int> sent;
  for (const auto& r : cloud.requests_to("/api/v1/attendance/batch")) {
    const json body = json::parse(r.body);
    for (const auto& row : body["events"]) ++sent[row["event_uuid"].get<std::string>()];
  }
  // Every visit was sent in the failed batch at most, plus once accepted.
  const auto created = cloud.created_counts();
  EXPECT_EQ(created.size(), recorded.size());
  for (const auto& uuid : recorded) {
    EXPECT_EQ(created.count(uuid) ? created.at(uuid) : 0, 1) << uuid;
    EXPECT_LE(sent[uuid], 2) << uuid;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'synced'"),
            static_cast<int64_t>(recorded.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE queue_type = 'cloud_attendance' AND status != 'done'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE last_error IS NOT NULL"), 0);
  EXPECT_EQ(sync_state("last_sync_error"), "");
}

}  // namespace
}  // namespace palvex::sync
