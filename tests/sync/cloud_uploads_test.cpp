#include "sync/cloud_uploads.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_cloud.h"
#include "sync/cloud_retry.h"
#include "sync/sync_fixture.h"

namespace palvex::sync {
namespace {

using fakes::CloudEndpoint;
using fakes::CloudFault;
using fakes::FakeCloud;
using nlohmann::json;

class CloudUploadsTest : public testing_support::SyncDbTest {
 protected:
  CloudTarget target() const { return {cloud.base_url(), "cloud-token", "inst-1"}; }

  std::vector<json> bodies(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : cloud.requests_to(path)) out.push_back(json::parse(r.body));
    return out;
  }

  std::vector<std::string> sent_uuids(const json& body, const char* list = "events") const {
    std::vector<std::string> out;
    for (const auto& row : body[list]) out.push_back(row["event_uuid"].get<std::string>());
    return out;
  }

  std::string visit_status(const std::string& uuid) {
    return text("SELECT cloud_sync_status FROM attendance_events WHERE event_uuid = '" + uuid + "'");
  }

  std::string item_field(const std::string& queue_type, const std::string& entity, const std::string& column) {
    return text("SELECT " + column + " FROM sync_queue WHERE queue_type = '" + queue_type + "' AND entity_id = '" +
                entity + "' ORDER BY id DESC LIMIT 1");
  }

  // Lets every refused row's retry time pass.
  void retry_times_pass() { exec("UPDATE sync_queue SET next_retry_at = '2000-01-01T00:00:00+00:00'"); }

  FakeCloud cloud;
};

TEST_F(CloudUploadsTest, AttendanceBatchCarriesTheRowsAndMarksMixedResults) {
  add_device(1, true, "online");
  add_visit("v-created", "pending", true, 1);
  add_visit("v-duplicate");
  add_visit("v-rejected");
  add_visit("v-no-status");
  add_visit("v-plain-reject");
  // Not in the batch: refused earlier and not yet due again.
  add_visit("v-waiting", "error");
  exec("UPDATE sync_queue SET status = 'error', next_retry_at = '2999-01-01T00:00:00+00:00' "
       "WHERE entity_id = 'v-waiting'");
  // A push item that happens to carry the same entity id as a visit.
  add_push_item("v-rejected");

  cloud.set_row_status("v-duplicate", "duplicate");
  cloud.set_row_status("v-rejected", "rejected", "member unknown");
  cloud.set_row_status("v-no-status", "");
  cloud.set_row_status("v-plain-reject", "rejected");
  cloud.add_extra_result({{"event_uuid", "v-waiting"}, {"status", "created"}});
  cloud.add_extra_result({{"event_uuid", 17}, {"status", "created"}});
  cloud.add_extra_result({{"status", "created"}});

  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());

  const auto sent = bodies("/api/v1/attendance/batch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["installation_uuid"], "inst-1");
  EXPECT_EQ(sent_uuids(sent[0]),
            (std::vector<std::string>{"v-created", "v-duplicate", "v-rejected", "v-no-status", "v-plain-reject"}));
  const json& first = sent[0]["events"][0];
  EXPECT_EQ(first["device_uuid"], "dev-uuid-1");
  EXPECT_EQ(first["palvex_user_id"], 42);
  EXPECT_TRUE(first["denial_reason"].is_null());
  EXPECT_TRUE(sent[0]["events"][1]["device_uuid"].is_null());
  EXPECT_EQ(cloud.requests_to("/api/v1/attendance/batch")[0].header("Authorization"), "Bearer cloud-token");

  EXPECT_EQ(visit_status("v-created"), "synced");
  EXPECT_EQ(visit_status("v-duplicate"), "synced");
  EXPECT_EQ(item_field("cloud_attendance", "v-created", "status"), "done");
  EXPECT_EQ(item_field("cloud_attendance", "v-duplicate", "status"), "done");
  EXPECT_NE(text("SELECT cloud_synced_at FROM attendance_events WHERE event_uuid = 'v-created'"), "<null>");

  EXPECT_EQ(visit_status("v-rejected"), "error");
  EXPECT_EQ(item_field("cloud_attendance", "v-rejected", "status"), "error");
  EXPECT_EQ(item_field("cloud_attendance", "v-rejected", "last_error"), "member unknown");
  EXPECT_EQ(item_field("cloud_attendance", "v-rejected", "attempts"), "1");
  EXPECT_NE(item_field("cloud_attendance", "v-rejected", "next_retry_at"), "<null>");
  EXPECT_EQ(visit_status("v-no-status"), "error");
  EXPECT_EQ(item_field("cloud_attendance", "v-plain-reject", "last_error"), "Upload failed");

  // Results for rows that were not sent change nothing, and the push item
  // with the same entity id is left alone.
  EXPECT_EQ(visit_status("v-waiting"), "error");
  EXPECT_EQ(item_field("hikvision_member", "v-rejected", "status"), "pending");
  EXPECT_EQ(item_field("hikvision_member", "v-rejected", "last_error"), "<null>");
}

TEST_F(CloudUploadsTest, ReplyWithoutResultsMarksNothing) {
  add_visit("v1");
  add_device_event("e1");
  for (auto endpoint : {CloudEndpoint::Attendance, CloudEndpoint::DeviceEvents}) {
    cloud.set_fault(endpoint, CloudFault::SuccessWithoutResults);
  }
  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());
  ASSERT_TRUE(upload_device_event_batch(*state_, target()).ok());
  EXPECT_EQ(visit_status("v1"), "pending");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM device_events WHERE event_uuid = 'e1'"), "pending");
  // Sent again next time.
  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());
  EXPECT_EQ(cloud.requests_to("/api/v1/attendance/batch").size(), 2u);
}

TEST_F(CloudUploadsTest, NothingToSendSendsNothing) {
  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());
  ASSERT_TRUE(upload_device_event_batch(*state_, target()).ok());
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudUploadsTest, FailedRequestKeepsRowsAndRecordsTheError) {
  add_visit("v1");
  cloud.set_fault(CloudEndpoint::Attendance, CloudFault::Unauthorized);
  const auto status = upload_attendance_batch(*state_, target());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "The service rejected the token.");
  EXPECT_EQ(text("SELECT value FROM sync_state WHERE key = 'last_sync_error'"), "The service rejected the token.");
  EXPECT_EQ(visit_status("v1"), "pending");
}

// A hundred rows the cloud will never take must not hold back newer ones;
// they are offered again behind them once their delay has passed.
TEST_F(CloudUploadsTest, RefusedRowsDoNotBlockNewerRows) {
  struct Kind {
    const char* path;
    std::function<void(const std::string&)> add;
    std::function<Result<UploadOutcome>()> upload;
    std::string status_sql;  // with {} for the uuid
  };
  const std::vector<Kind> kinds = {
      {"/api/v1/attendance/batch", [this](const std::string& u) { add_visit(u); },
       [this] { return upload_attendance_batch(*state_, target()); },
       "SELECT cloud_sync_status FROM attendance_events WHERE event_uuid = '{}'"},
      {"/api/v1/device/events/batch", [this](const std::string& u) { add_device_event(u); },
       [this] { return upload_device_event_batch(*state_, target()); },
       "SELECT cloud_sync_status FROM device_events WHERE event_uuid = '{}'"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.path);
    const std::string prefix = std::string(kind.path).substr(8, 6);
    for (int i = 0; i < 100; ++i) {
      const std::string uuid = prefix + "-bad-" + std::to_string(i);
      kind.add(uuid);
      cloud.set_row_status(uuid, "rejected", "invalid row");
    }
    ASSERT_TRUE(kind.upload().ok());
    for (int i = 0; i < 5; ++i) kind.add(prefix + "-new-" + std::to_string(i));
    ASSERT_TRUE(kind.upload().ok());

    const auto sent = bodies(kind.path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["events"].size(), 100u);
    EXPECT_EQ(sent_uuids(sent[1]), (std::vector<std::string>{prefix + "-new-0", prefix + "-new-1", prefix + "-new-2",
                                                              prefix + "-new-3", prefix + "-new-4"}));
    auto status_of = [&](const std::string& uuid) {
      std::string sql = kind.status_sql;
      return text(sql.replace(sql.find("{}"), 2, uuid));
    };
    EXPECT_EQ(status_of(prefix + "-new-4"), "synced");
    EXPECT_EQ(status_of(prefix + "-bad-0"), "error");

    // Once due, refused rows come back behind any pending row, and a further
    // refusal doubles the delay.
    retry_times_pass();
    kind.add(prefix + "-newer");
    ASSERT_TRUE(kind.upload().ok());
    const auto third = bodies(kind.path).at(2);
    ASSERT_EQ(third["events"].size(), 100u);
    EXPECT_EQ(third["events"][0]["event_uuid"], prefix + "-newer");
    EXPECT_EQ(third["events"][1]["event_uuid"], prefix + "-bad-0");
    const std::string queue = std::string(kind.path).find("attendance") != std::string::npos ? "cloud_attendance"
                                                                                             : "cloud_device_event";
    EXPECT_EQ(item_field(queue, prefix + "-bad-0", "attempts"), "2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE queue_type = '" + queue + "' AND entity_id = '" + prefix +
                    "-bad-0'"),
              1);
  }
}

// A reply that carries results but leaves some sent rows out: those rows
// count as refused (retried later, behind newer rows), so a hundred of them
// cannot head every batch for ever.
TEST_F(CloudUploadsTest, RowsLeftOutOfTheResultsAreRetriedBehindNewerRows) {
  // A reply whose results are empty says nothing at all and marks nothing;
  // here the cloud answers one row of the batch.
  add_visit("v-answered");
  add_device_event("e-answered");
  for (int i = 0; i < 99; ++i) {
    add_visit("v-silent-" + std::to_string(i));
    add_device_event("e-silent-" + std::to_string(i));
    cloud.set_row_status("v-silent-" + std::to_string(i), FakeCloud::kOmitResult);
    cloud.set_row_status("e-silent-" + std::to_string(i), FakeCloud::kOmitResult);
  }
  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());
  ASSERT_TRUE(upload_device_event_batch(*state_, target()).ok());
  EXPECT_EQ(visit_status("v-silent-0"), "error");
  EXPECT_EQ(item_field("cloud_attendance", "v-silent-0", "status"), "error");
  EXPECT_EQ(item_field("cloud_attendance", "v-silent-0", "attempts"), "1");
  EXPECT_NE(item_field("cloud_attendance", "v-silent-0", "next_retry_at"), "<null>");
  EXPECT_EQ(visit_status("v-answered"), "synced");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM device_events WHERE event_uuid = 'e-silent-98'"), "error");
  EXPECT_EQ(item_field(std::string(kQueueCloudDeviceEvent), "e-silent-98", "attempts"), "1");

  add_visit("v-new");
  add_device_event("e-new");
  ASSERT_TRUE(upload_attendance_batch(*state_, target()).ok());
  ASSERT_TRUE(upload_device_event_batch(*state_, target()).ok());
  EXPECT_EQ(sent_uuids(bodies("/api/v1/attendance/batch").at(1)), std::vector<std::string>{"v-new"});
  EXPECT_EQ(sent_uuids(bodies("/api/v1/device/events/batch").at(1)), std::vector<std::string>{"e-new"});
  EXPECT_EQ(visit_status("v-new"), "synced");

  // Members left out of a snapshot reply that has results wait the same way.
  add_member(1, "Answered");
  add_member(2, "Left out");
  cloud.set_member_status(2, FakeCloud::kOmitResult);
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 1"), "synced");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 2"), "error");
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "2", "attempts"), "1");
  add_member(3, "Newer");
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  const auto last = bodies("/api/v1/members/snapshot").back();
  ASSERT_EQ(last["members"].size(), 1u);
  EXPECT_EQ(last["members"][0]["palvex_user_id"], 3);

  // Saved once its pause is over, the member closes its retry item, as a
  // visit does; one saved by a reply without results closes it as well.
  cloud.set_member_status(2, "saved");
  add_member(4, "Refused first");
  cloud.set_member_status(4, "rejected");
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "4", "status"), "error");
  retry_times_pass();
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 2"), "synced");
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "2", "status"), "done");
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "4", "status"), "error");
  cloud.set_fault(CloudEndpoint::Members, CloudFault::SuccessWithoutResults);
  retry_times_pass();
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 4"), "synced");
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "4", "status"), "done");
}

TEST(CloudRetryDelay, GrowsAndLevelsOff) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {{1, 60}, {2, 120}, {3, 240}, {6, 1920}, {7, 3600},
                                                          {50, 3600}, {0, 60}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(cloud_retry_delay_secs(attempts), delay) << attempts;
}

TEST_F(CloudUploadsTest, MemberSnapshotsGoInBatchesOf200ById) {
  for (int64_t id = 1; id <= 250; ++id) add_member(1000 + id, "Member " + std::to_string(id));
  exec("UPDATE members SET name = NULL WHERE palvex_user_id = 1001");
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  const auto sent = bodies("/api/v1/members/snapshot");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0]["members"].size(), 200u);
  EXPECT_EQ(sent[0]["members"][0],
            (json{{"palvex_user_id", 1001}, {"name", ""}, {"account_status", "active"}, {"membership_status", nullptr},
                  {"plan_name", nullptr}, {"valid_until", nullptr}, {"access_allowed", true}, {"deleted", false}}));
  EXPECT_EQ(sent[1]["members"].size(), 50u);
  EXPECT_EQ(sent[1]["members"][0]["palvex_user_id"], 1201);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE cloud_sync_status = 'synced'"), 250);
}

TEST_F(CloudUploadsTest, MemberChangedDuringTheUploadIsSentAgain) {
  add_member(7, "Before");
  add_member(8, "Steady");
  // While the desk waits for the reply, a refresh changes member 7.
  cloud.set_before_reply(CloudEndpoint::Members, [this] {
    exec("UPDATE members SET name = 'After', cloud_sync_status = 'pending' WHERE palvex_user_id = 7");
  });
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 7"), "pending");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 8"), "synced");

  cloud.set_before_reply(CloudEndpoint::Members, nullptr);
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  const auto second = bodies("/api/v1/members/snapshot").at(1);
  ASSERT_EQ(second["members"].size(), 1u);
  EXPECT_EQ(second["members"][0]["name"], "After");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 7"), "synced");
}

TEST_F(CloudUploadsTest, MemberSnapshotReplyForms) {
  add_member(1, "A");
  add_member(2, "B");
  add_member(3, "C");
  // {success: true} without results accepts every member sent.
  cloud.set_fault(CloudEndpoint::Members, CloudFault::SuccessWithoutResults);
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE cloud_sync_status = 'synced'"), 3);

  // Per-member results: only "saved" counts; a refused member waits behind
  // newer ones.
  exec("UPDATE members SET cloud_sync_status = 'pending'");
  cloud.set_fault(CloudEndpoint::Members, CloudFault::None);
  cloud.set_member_status(2, "invalid");
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 1"), "synced");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members WHERE palvex_user_id = 2"), "error");
  EXPECT_EQ(item_field(std::string(kQueueCloudMember), "2", "attempts"), "1");
  add_member(4, "D");
  ASSERT_TRUE(upload_member_snapshots(*state_, target()).ok());
  const auto last = bodies("/api/v1/members/snapshot").back();
  ASSERT_EQ(last["members"].size(), 1u);
  EXPECT_EQ(last["members"][0]["palvex_user_id"], 4);
}

TEST_F(CloudUploadsTest, HeartbeatDescribesTheInstallation) {
  add_device(1, true, "online", "10.1.1.5");
  add_device(2, false, "offline");
  exec("UPDATE settings SET value = '9999' WHERE key = 'attendance_retention_days';"
       "UPDATE settings SET value = '5' WHERE key = 'session_duration_mins';"
       "UPDATE settings SET value = 'Front desk' WHERE key = 'installation_name'");
  ASSERT_TRUE(send_heartbeat(*state_, target()).ok());
  const auto sent = bodies("/api/v1/device/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  const json& body = sent[0];
  EXPECT_EQ(body["installation_uuid"], "inst-1");
  EXPECT_EQ(body["installation_name"], "Front desk");
  EXPECT_EQ(body["attendance_retention_days"], 3650);
  EXPECT_EQ(body["session_duration_mins"], 15);
  EXPECT_EQ(body["attendance_mode"], "toggle");
  EXPECT_TRUE(body["timezone_offset_minutes"].is_number_integer());
  ASSERT_EQ(body["devices"].size(), 1u);
  EXPECT_EQ(body["devices"][0]["last_known_ip"], "10.1.1.5");
  EXPECT_EQ(body["devices"][0]["status"], "online");
  EXPECT_EQ(body["devices"][0]["manufacturer"], "Hikvision");
  EXPECT_TRUE(body["devices"][0]["model"].is_null());
}

}  // namespace
}  // namespace palvex::sync
