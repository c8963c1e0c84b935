#include "commands/sync_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "db/store.h"
#include "fakes/command_desk.h"
#include "fakes/fake_cloud.h"
#include "secure_storage/secrets_table.h"
#include "sync/sync_cycle.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string kArrow = " \u2192 ";

// Names are trimmed, and a blank one counts as missing. The fallback for a member is the part
// after the first colon, so "4:1032:7" gives "#1032:7"; an id without a colon is used whole and
// without the "#". A missing terminal becomes "Door". Uploads and unknown types ignore both names.
TEST(QueueItemSummary, NamesMembersTerminalsAndUploads) {
  struct Case {
    std::string queue_type;
    std::string entity_id;
    std::optional<std::string> member;
    std::optional<std::string> terminal;
    std::string summary;
  };
  const Case cases[] = {
      {"hikvision_member", "4:1032", " Ada Lovelace ", " Front door ", "Ada Lovelace" + kArrow + "Front door"},
      {"hikvision_member", "4:1032", std::nullopt, "Front door", "Member #1032" + kArrow + "Front door"},
      {"hikvision_member", "4:1032", "   ", std::nullopt, "Member #1032" + kArrow + "Door"},
      {"hikvision_member", "4:1032:7", std::nullopt, "  ", "Member #1032:7" + kArrow + "Door"},
      {"hikvision_member", "1032", std::nullopt, std::nullopt, "Member 1032" + kArrow + "Door"},
      {"cloud_attendance", "6f1c", "ignored", "ignored", "Attendance upload (6f1c)"},
      {"other_work", "x-1", std::nullopt, std::nullopt, "other_work (x-1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queue_item_summary(c.queue_type, c.entity_id, c.member, c.terminal), c.summary) << c.entity_id;
  }
}

class SyncCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
    ASSERT_FALSE(token_.empty());
    // Nothing is configured: a cycle reaches no service.
    desk_.set_setting("palvex_base_url", "");
    desk_.set_setting("cloud_api_url", "");
  }
  ordered_json run(const std::string& name) {
    return desk_.envelope(name, json{{"session_token", token_}}.dump());
  }
  // last_error is pasted as SQL, so the default gives a real NULL and a text has to bring its own
  // quotes; the other texts are quoted here. The retry time is always set, which lets a test see
  // it being cleared. Ids follow the order of the calls.
  void add_item(const std::string& queue_type, const std::string& entity_id, const std::string& payload,
                const std::string& status, int attempts = 0, const std::string& last_error = "NULL") {
    desk_.exec("INSERT INTO sync_queue(uuid, queue_type, entity_type, entity_id, payload_json, status, attempts, "
               "last_error, next_retry_at, created_at, updated_at) VALUES (lower(hex(randomblob(16))), '" +
               queue_type + "', 'member', '" + entity_id + "', '" + payload + "', '" + status + "', " +
               std::to_string(attempts) + ", " + last_error +
               ", '2030-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }

  // Points the desk's uploads at `cloud`, with a token and an installation.
  void use_cloud(const fakes::FakeCloud& cloud) {
    desk_.set_setting("cloud_api_url", cloud.base_url());
    desk_.set_setting("installation_uuid", "inst-1");
    auto conn = desk_.state()->db_conn.lock();
    ASSERT_TRUE(secure_storage::save_secret(*conn, desk_.state()->data_key, "cloud_token", "cloud-token").ok());
  }

  fakes::CommandDesk desk_;
  std::string token_;
};

TEST_F(SyncCommandsTest, StatusBeforeTheFirstCycleIsTheInitialSlot) {
  ordered_json reply = run("get_sync_status");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["state"], "");
  EXPECT_EQ(reply["data"]["pending_count"], 0);
  EXPECT_TRUE(reply["data"]["last_error"].is_null());
  // Pins the number of fields, so one added to or dropped from the status shows up here.
  EXPECT_EQ(reply["data"].size(), 11u);
}

// The command answers after the cycle has ended, so the state it returns must not be "syncing" any
// more. One audit row is written, with neither an entity id nor metadata.
TEST_F(SyncCommandsTest, SyncNowRunsACycleAuditsAndAnswersItsStatus) {
  ordered_json reply = run("sync_now");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["palvex_api"], "not_configured");
  EXPECT_EQ(reply["data"]["internet"], "unknown");
  EXPECT_NE(reply["data"]["state"], "syncing");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'manual_member_sync' AND entity_type = "
                        "'sync' AND entity_id IS NULL AND metadata_json IS NULL"),
            1);
  // The slot now holds what the cycle stored.
  EXPECT_EQ(run("get_sync_status")["data"], reply["data"]);
}

// A retry makes failed work due at once: the status turns to pending and the retry time is
// cleared, but the attempts and the last error stay.
TEST_F(SyncCommandsTest, RetryNowPutsFailedWorkBackAndKeepsItsHistory) {
  // Work of a type the cycle does not run shows the reset as it is.
  add_item("other_work", "w-1", "{}", "error", 3, "'terminal offline'");
  desk_.exec(
      "INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
      "cloud_sync_status, created_at) VALUES ('v1', 'check_in', 'allowed', '2026-01-01T08:00:00+00:00', "
      "'2026-01-01T08:00:00+00:00', 'error', '2026-01-01T08:00:00+00:00')");
  ordered_json reply = run("retry_now");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_NE(reply["data"]["state"], "");  // a cycle ran
  // In SQL, joining text with NULL gives NULL, so the cleared retry time is replaced by "none" to
  // keep the rest of the line readable.
  EXPECT_EQ(desk_.query_text("SELECT status || '/' || attempts || '/' || last_error || '/' || "
                             "coalesce(next_retry_at, 'none') FROM sync_queue"),
            "pending/3/terminal offline/none");
  // The cycle that follows the reset may already have moved the event on, so only the old status
  // is ruled out.
  EXPECT_NE(desk_.query_text("SELECT cloud_sync_status FROM attendance_events"), "error");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'manual_member_sync'"), 0);
}

// Rows the cloud left out of its results are held back from the automatic
// passes; a staff "sync now" sends them once the cloud is healthy again, and
// the desk stops showing a warning.
TEST_F(SyncCommandsTest, SyncNowSendsTheRowsHeldBackFromAutomaticPasses) {
  fakes::FakeCloud cloud;
  ASSERT_NO_FATAL_FAILURE(use_cloud(cloud));
  const SharedState& state = desk_.state();
  for (const char* uuid : {"v1", "v2", "v3", "v4"}) {
    desk_.exec(std::string("INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, "
                           "received_at, created_at) VALUES ('") +
               uuid + "', 'check_in', 'granted', '2026-01-05T10:00:00+04:00', 'now', 'now')");
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(db::enqueue_sync_item(*conn, db::kQueueCloudAttendance, "attendance_event", uuid, "{}").ok());
  }
  for (const char* uuid : {"e1", "e2"}) {
    desk_.exec(std::string("INSERT INTO device_events(event_uuid, event_type, event_time, created_at) VALUES ('") +
               uuid + "', 'AccessControllerEvent', '2026-01-05T10:00:00+04:00', 'now')");
  }
  desk_.exec("INSERT INTO members(palvex_user_id, name, created_at, updated_at) "
             "VALUES (7, 'Ana', 'now', 'now'), (8, 'Ben', 'now', 'now')");

  // The cloud answers for two of the four visits only, and likewise leaves
  // out one raw event and one member.
  for (const char* uuid : {"v3", "v4", "e1"}) cloud.set_row_status(uuid, fakes::FakeCloud::kOmitResult);
  cloud.set_member_status(7, fakes::FakeCloud::kOmitResult);
  const sync::PageEvents app;
  sync::run_sync_cycle(app, state);
  ASSERT_EQ(run("get_sync_status")["data"]["state"], "warning");
  ASSERT_EQ(cloud.created_counts().count("v1"), 1u);
  ASSERT_EQ(cloud.created_counts().count("v3"), 0u);

  // Healthy again; an automatic cycle still keeps the held rows back.
  for (const char* uuid : {"v3", "v4", "e1"}) cloud.clear_row_status(uuid);
  cloud.set_member_status(7, "saved");
  sync::run_sync_cycle(app, state);
  EXPECT_EQ(run("get_sync_status")["data"]["state"], "warning");
  EXPECT_EQ(cloud.created_counts().count("v3"), 0u);

  ordered_json reply = run("sync_now");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["state"], "success") << reply.dump();
  EXPECT_EQ(reply["data"]["pending_count"], 0);
  const auto created = cloud.created_counts();
  for (const char* uuid : {"v1", "v2", "v3", "v4", "e1", "e2"}) {
    EXPECT_EQ(created.count(uuid) ? created.at(uuid) : 0, 1) << uuid;
  }
  EXPECT_EQ(cloud.saved_members(), (std::set<int64_t>{7, 8}));
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM attendance_events WHERE cloud_sync_status = 'synced'"), 4);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_events WHERE cloud_sync_status = 'synced'"), 2);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM members WHERE cloud_sync_status = 'synced'"), 2);
  EXPECT_EQ(desk_.query_text("SELECT COALESCE(group_concat(queue_type || ':' || entity_id), 'none') "
                             "FROM sync_queue WHERE status != 'done'"),
            "none");
}

// A row the cloud refuses again after "sync now" is paused once more, for
// longer, so the automatic passes still do not hammer the cloud with it.
TEST_F(SyncCommandsTest, ARowRefusedAgainAfterSyncNowIsPausedLonger) {
  fakes::FakeCloud cloud;
  ASSERT_NO_FATAL_FAILURE(use_cloud(cloud));
  const SharedState& state = desk_.state();
  desk_.exec("INSERT INTO attendance_events(event_uuid, event_type, access_result, device_event_time, received_at, "
             "cloud_sync_status, created_at) VALUES ('v1', 'check_in', 'granted', '2026-01-05T10:00:00+04:00', "
             "'now', 'error', 'now')");
  add_item("cloud_attendance", "v1", "{}", "error", 1, "'Upload failed'");
  cloud.set_row_status("v1", "rejected", "bad row");
  ordered_json reply = run("sync_now");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(cloud.requests_to("/api/v1/attendance/batch").size(), 1u);
  EXPECT_EQ(desk_.query_text("SELECT status || '/' || attempts || '/' || last_error FROM sync_queue"),
            "error/2/bad row");
  // Paused again: the next retry lies ahead (about two minutes for a second refusal).
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_queue WHERE next_retry_at > strftime('%Y-%m-%dT%H:%M:%S', "
                        "'now', '+90 seconds', 'localtime')"),
            1);
  sync::run_sync_cycle(sync::PageEvents(), state);
  EXPECT_EQ(cloud.requests_to("/api/v1/attendance/batch").size(), 1u);
}

// A pause that cannot be lifted is dropped like a failed request for a full
// download: the row keeps waiting, and the cycle still runs and is audited.
TEST_F(SyncCommandsTest, SyncNowWithHoldsThatCannotBeLiftedStillRunsTheCycle) {
  desk_.exec("CREATE TRIGGER refuse_release BEFORE UPDATE ON sync_queue BEGIN SELECT RAISE(ABORT, 'refused'); END");
  add_item("cloud_attendance", "v1", "{}", "error");
  ordered_json reply = run("sync_now");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["palvex_api"], "not_configured");
  EXPECT_NE(reply["data"]["state"], "");  // a cycle ran
  EXPECT_EQ(desk_.query_text("SELECT next_retry_at FROM sync_queue"), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'manual_member_sync'"), 1);
}

// The trigger makes the reset of the queue fail. The command must then report the failure and
// stop, which the still empty state proves. The trigger fires per updated row, so the queue needs
// one failed item.
TEST_F(SyncCommandsTest, RetryNowWithAFailedUpdateRunsNoCycle) {
  desk_.exec("CREATE TRIGGER refuse_retry BEFORE UPDATE ON sync_queue BEGIN SELECT RAISE(ABORT, 'refused'); END");
  add_item("cloud_attendance", "v1", "{}", "error");
  ordered_json reply = run("retry_now");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(run("get_sync_status")["data"]["state"], "");
}

TEST_F(SyncCommandsTest, QueueListsTheNewest150OpenItemsWithSummaries) {
  desk_.exec("INSERT INTO members(palvex_user_id, name, created_at, updated_at) VALUES (1032, ' Ada ', 'x', 'x')");
  desk_.exec("INSERT INTO devices(device_uuid, name, ip_address, username, created_at, updated_at) VALUES "
             "('d-4', 'Front door', '127.0.0.1', 'admin', 'x', 'x')");
  const std::string device_id = desk_.query_text("SELECT id FROM devices");
  // The rows get fixed ids: 1 to 5 here, 6 to 205 in the next loop and 206 for "late-done", which
  // sits among the open items to show that finished work is filtered out before the limit is
  // applied.
  for (int i = 0; i < 5; ++i) add_item("cloud_attendance", "done" + std::to_string(i), "{}", "done");
  for (int i = 0; i < 200; ++i) add_item("cloud_attendance", "v" + std::to_string(i), "{}", i % 2 ? "pending" : "error");
  add_item("cloud_attendance", "late-done", "{}", "done");
  add_item("hikvision_member", device_id + ":1032",
           R"({"device_id":)" + device_id + R"(,"palvex_user_id":1032})", "pending");
  add_item("hikvision_member", "99:555", R"({"device_id":99,"palvex_user_id":555})", "pending");
  add_item("hikvision_member", device_id + ":1032", "not json", "pending");
  add_item("hikvision_member", device_id + ":1032", R"({"device_id":")" + device_id + R"(","palvex_user_id":"1032"})",
           "pending");

  ordered_json reply = run("list_sync_queue");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const ordered_json& rows = reply["data"];
  ASSERT_EQ(rows.size(), 150u);
  // The open items are ids 6..205 and 207..210 (206 is done).
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first four rows are 210 down to 207. Then 206 is skipped, so row 4 is 205 and row 149,
    // the last one, is 60; the older open items 6 to 59 are cut off.
    const int64_t expected = i < 4 ? 210 - static_cast<int64_t>(i) : 205 - static_cast<int64_t>(i - 4);
    EXPECT_EQ(rows[i]["id"], expected);
  }
  EXPECT_EQ(rows[0]["summary"], "Member #1032" + kArrow + "Door");  // ids given as text join nothing
  EXPECT_EQ(rows[1]["summary"], "Member #1032" + kArrow + "Door");  // a payload that is not JSON
  EXPECT_EQ(rows[2]["summary"], "Member #555" + kArrow + "Door");
  EXPECT_EQ(rows[3]["summary"], "Ada" + kArrow + "Front door");
  EXPECT_EQ(rows[4]["summary"], "Attendance upload (v199)");
  std::vector<std::string> keys;
  for (auto& item : rows[4].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "queue_type", "entity_type", "entity_id", "summary", "status",
                                            "attempts", "last_error", "next_retry_at", "created_at"}));
  EXPECT_TRUE(rows[4]["last_error"].is_null());
  EXPECT_EQ(rows[4]["next_retry_at"], "2030-01-01T00:00:00+00:00");
}

// An unknown session gets the same answer from all four commands, whether they only read or start
// a cycle.
TEST_F(SyncCommandsTest, ReadingCommandsDoNotTouchAndNeedASession) {
  for (std::string name : {"get_sync_status", "list_sync_queue", "sync_now", "retry_now"}) {
    EXPECT_EQ(desk_.envelope(name, R"({"session_token":"unknown"})")["message"], "Your session has ended. Sign in again.")
        << name;
  }
}

}  // namespace
}  // namespace palvex::commands
