// The member step against the fake member service: full and incremental
// downloads, the incremental marker, queueing for every active terminal, and
// how failures are classified and leave the cache untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "db/store.h"
#include "fakes/fake_member_service.h"
#include "fakes/fake_terminal.h"
#include "members/desk_fixture.h"
#include "sync/member_download.h"
#include "sync/service_request.h"
#include "sync/work_queue.h"
#include "util/time.h"

namespace palvex::sync {
namespace {

using testing::fake_member;
using testing::fake_member_list;
using testing::MemberServiceReply;

std::string seconds_ago(int64_t seconds) {
  util::OffsetDateTime now = util::local_now();
  // The shift is made in Unix seconds before the conversion to local time, so a change of the
  // zone's offset in between cannot alter the distance.
  return util::rfc3339_text(util::to_local(now.unix_seconds - seconds, now.nanos));
}

// Joins the desk to a fake member service. A test scripts the replies, calls run(), then checks
// what the service was asked and which rows and markers are left.
class MemberDownload : public testing::DeskFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the address and the token are written to the database it
    // opens.
    DeskFixture::SetUp();
    // The address is stored with a slash at its end, and the request must still arrive under the
    // plain path "members".
    set_setting("palvex_base_url", service.base_url() + "/");
    set_token("terminal-token-1");
    // The limits are held outside the fixture, so a test that lowers them would also change those
    // of later tests if TearDown did not put them back.
    saved_limits = service_limits();
  }
  void TearDown() override { set_service_limits(saved_limits); }

  Result<std::string> run() { return run_member_sync(state); }

  testing::FakeMemberService service;
  ServiceLimits saved_limits;
};

TEST_F(MemberDownload, FullDownloadAppliesTheListAndItsBookkeeping) {
  service.script_full_list(MemberServiceReply::json(
      fake_member_list({fake_member(1, "Ana"), fake_member(2, "Ben", false)}, "2026-03-01T10:00:00+04:00")));
  auto text = run();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "online");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "members");
  // A new desk has no record of an earlier download, so it asks for the whole list, without a
  // starting time.
  EXPECT_FALSE(requests[0].updated_since.has_value());
  EXPECT_EQ(requests[0].authorization, "Bearer terminal-token-1");

  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 2);
  EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = 1"), 1);
  EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = 2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE plan_name = 'Standard' AND valid_until = '2026-12-31'"), 2);
  // The time the service sent becomes the incremental marker, with its own +04:00 offset rather
  // than the desk's.
  EXPECT_EQ(sync_state("last_successful_member_sync_at"), "2026-03-01T10:00:00+04:00");
  EXPECT_EQ(sync_state("force_full_member_sync"), "0");
  // This marker is the desk's own time, so the test can only ask that it exists.
  EXPECT_TRUE(sync_state("last_full_member_sync_at").has_value());
}

// A service that gives its records as arrays of values in field order, some
// beside ordinary objects: every member is applied and pushed, as the object
// form would be.
TEST_F(MemberDownload, RecordsGivenAsArraysAreAppliedLikeObjects) {
  add_device("front");
  MemberServiceReply reply;
  reply.body = R"({"data":[)"
               R"([1,"","Ana","active",null,[7,"monthly","active","Gold","2026-01-01","2026-12-31"],true],)"
               R"({"palvex_user_id":2,"name":"Ben","access_allowed":true},)"
               R"([3,"delete"],)"
               R"([4,"","Cy","suspended",null,null,true,"2026-03-01T08:00:00Z"]],)"
               R"("meta":["2026-03-01T10:00:00+04:00"]})";
  service.script_full_list(reply);
  ASSERT_EQ(run().value_or("?"), "online");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 1 AND name = 'Ana' AND access_allowed = 1 "
                  "AND membership_id = 7 AND plan_name = 'Gold' AND valid_until = '2026-12-31' "
                  "AND payment_type IS NULL"),
            1);
  EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = 2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 3 AND deleted = 1 AND name = 'Member 3'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 4 AND access_allowed = 0 "
                  "AND palvex_updated_at = '2026-03-01T08:00:00Z'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE queue_type = 'hikvision_member'"), 4);
  EXPECT_EQ(sync_state("last_successful_member_sync_at"), "2026-03-01T10:00:00+04:00");
}

// One value more than a record has fields refuses the whole reply.
TEST_F(MemberDownload, ARecordWithASurplusValueRefusesTheReply) {
  add_device("front");
  MemberServiceReply reply;
  reply.body = R"({"data":[[1,"","Ana"],[2,"","Ben",null,null,null,true,null,"surplus"]]})";
  service.script_full_list(reply);
  auto text = run();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "The Palvex member response could not be read.");
  EXPECT_EQ(text.error().detail, "data[1]: expected at most 8 values, got 9");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
}

TEST_F(MemberDownload, AForcedFullDownloadIgnoresARecentOne) {
  // A full download 300 seconds ago would by itself lead to an incremental run, and the marker for
  // one is there too, so only the flag can explain a full request.
  set_sync_state("last_full_member_sync_at", seconds_ago(300));
  set_sync_state("last_successful_member_sync_at", "2026-03-01T10:00:00+04:00");
  set_sync_state("force_full_member_sync", "1");
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_FALSE(service.requests()[0].updated_since.has_value());
  // Success has to clear the flag, or every later run would be a full download again.
  EXPECT_EQ(sync_state("force_full_member_sync"), "0");
}

TEST_F(MemberDownload, TheAgeOfTheLastFullDownloadDecidesTheKind) {
  struct Case {
    std::optional<std::string> last_full;
    bool expect_full;
  };
  // The interval is 17280 seconds, or 4 hours 48 minutes, and an age of exactly that is already
  // due. A time that is missing or cannot be read counts as due too. The ages are fixed before the
  // loop and only grow while it runs, which cannot turn a due case into one that is not.
  const Case cases[] = {
      {seconds_ago(17'270), false},  // just under the interval (a few seconds of margin for the run)
      {seconds_ago(17'280), true},
      {seconds_ago(20'000), true},
      {"not a time", true},
      {std::nullopt, true},
  };
  for (const Case& c : cases) {
    {
      // The braces release the database lock before the helpers below take it again.
      auto conn = state->db_conn.lock();
      // A full download in one case writes its own time and clears the force flag, so without this
      // the next case would start from those instead of its own values.
      ASSERT_TRUE(conn->execute("DELETE FROM sync_state").ok());
    }
    if (c.last_full) set_sync_state("last_full_member_sync_at", *c.last_full);
    // The incremental marker is present in every case, so its absence can never be the reason for
    // a full request.
    set_sync_state("last_successful_member_sync_at", "2026-03-01T10:00:00+04:00");
    // The fake counts requests over the whole test, so each case looks at the growth by one and at
    // the last request.
    size_t before = service.request_count();
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(service.request_count(), before + 1);
    auto request = service.requests().back();
    EXPECT_EQ(!request.updated_since.has_value(), c.expect_full) << c.last_full.value_or("(missing)");
  }
}

TEST_F(MemberDownload, AnIncrementalRequestCarriesTheMarkerPercentEncoded) {
  // The last full download is only a minute old, so this run asks for changes since the marker.
  set_sync_state("last_full_member_sync_at", seconds_ago(60));
  set_sync_state("last_successful_member_sync_at", "2026-03-01T10:00:00+04:00");
  service.script_incremental_list(MemberServiceReply::json(fake_member_list({fake_member(9, "Ida")})));
  // The capture has to exist before the run whose log lines it is to hold.
  testing::LogCapture logs;
  auto text = run();
  ASSERT_TRUE(text.ok());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // '+' sent raw would arrive as a blank.
  EXPECT_EQ(requests[0].updated_since, "2026-03-01T10:00:00+04:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 9"), 1);
  // Neither the full-download marker nor the force flag is touched.
  EXPECT_EQ(sync_state("force_full_member_sync"), std::nullopt);
  // The fake reports the value after decoding, so the encoded form is looked for in the log, where
  // ':' is %3A and '+' is %2B.
  EXPECT_TRUE(logs.contains("updated_since=2026-03-01T10%3A00%3A00%2B04%3A00")) << "path field";
}

TEST_F(MemberDownload, TheMarkerIsTakenBeforeTheRequest) {
  // Without a server time the marker is local time. Taken after the apply it
  // would be later than the moment the service built its reply, and what
  // changed at the service in between would never be asked for again.
  auto slow = MemberServiceReply::json(fake_member_list({fake_member(1, "Ana")}));
  // The delay widens the gap between the request and the apply, so a marker taken too late lies
  // clearly past the moment of arrival.
  slow.delay = std::chrono::milliseconds(300);
  service.script_full_list(slow);
  ASSERT_TRUE(run().ok());
  auto received_at = service.requests().at(0).received_at;
  for (const char* key : {"last_successful_member_sync_at", "last_full_member_sync_at"}) {
    auto marker = sync_state(key);
    ASSERT_TRUE(marker.has_value()) << key;
    auto parsed = util::parse_timestamp(*marker);
    ASSERT_TRUE(parsed.has_value()) << *marker;
    // The fraction is kept for the comparison: dropping it would move the marker back by up to a
    // second and could hide one that was taken too late.
    auto marker_instant = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(parsed->unix_seconds) + std::chrono::nanoseconds(parsed->nanos)));
    EXPECT_LE(marker_instant, received_at) << key << " = " << *marker;
  }
}

TEST_F(MemberDownload, AServerTimeIsStoredUnchangedEvenWhenEmpty) {
  service.script_full_list(MemberServiceReply::json(fake_member_list({}, "")));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(sync_state("last_successful_member_sync_at"), "");
}

TEST_F(MemberDownload, EveryMemberIsQueuedOnceForEveryActiveTerminal) {
  int64_t first = add_device("front");
  int64_t second = add_device("back");
  add_device("spare", /*active=*/false);
  service.script_full_list(
      MemberServiceReply::json(fake_member_list({fake_member(1, "Ana"), fake_member(2, "Ben"), fake_member(3, "Cy")})));
  ASSERT_TRUE(run().ok());
  auto rows = queue_rows();
  // Three members for two active terminals make six items; the inactive terminal gets none.
  ASSERT_EQ(rows.size(), 6u);
  std::set<std::string> entities;
  for (const auto& row : rows) {
    entities.insert(row.entity_id);
    EXPECT_EQ(row.status, "pending");
    // The entity is the terminal's id, a colon and the member's id, and the payload repeats both
    // as numbers. For "1:3" it is {"device_id":1,"palvex_user_id":3}.
    auto separator = row.entity_id.find(':');
    EXPECT_EQ(row.payload_json, "{\"device_id\":" + row.entity_id.substr(0, separator) + ",\"palvex_user_id\":" +
                                    row.entity_id.substr(separator + 1) + "}");
  }
  for (int64_t device : {first, second}) {
    for (int member : {1, 2, 3}) {
      EXPECT_TRUE(entities.count(std::to_string(device) + ":" + std::to_string(member)));
    }
  }
  // A second download resets the open items instead of adding to them.
  set_sync_state("force_full_member_sync", "1");
  {
    auto conn = state->db_conn.lock();
    // Every item is made to look like a push that failed three times, so the reset to pending with
    // no attempts can be seen.
    ASSERT_TRUE(conn->execute("UPDATE sync_queue SET status = 'error', attempts = 3").ok());
  }
  ASSERT_TRUE(run().ok());
  rows = queue_rows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.attempts, 0);
  }
}

// The member data is the all-or-nothing part; the pushes it owes are queued
// afterwards. When queueing them fails (or the desk stops), the owed pushes
// stay recorded and the next run queues them, whether the service can be
// reached then or not.
TEST_F(MemberDownload, PushesADownloadStillOwesAreQueuedByTheNextRun) {
  add_device("front");
  add_device("back");
  service.script_full_list(
      MemberServiceReply::json(fake_member_list({fake_member(1, "Ana"), fake_member(2, "Ben"), fake_member(3, "Cy")})));
  // The trigger makes each insert into the queue fail while writes to the member table still work.
  // A temporary trigger belongs to one connection, and the run uses that same connection from the
  // shared state.
  with_db([](db::Connection& conn) {
    return conn
        .exec_script("CREATE TEMP TRIGGER no_pushes BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'full'); END;")
        .ok();
  });
  // The run reports the failure, yet the three members stay stored and their ids are recorded as
  // owed.
  ASSERT_FALSE(run().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(sync_state("member_pushes_owed"), "[1,2,3]");

  with_db([](db::Connection& conn) { return conn.exec_script("DROP TRIGGER no_pushes;").ok(); });
  set_setting("palvex_base_url", "");
  // This run ends without a download and still queues the owed pushes, three members for two
  // terminals. Both progress records then go, so the same pushes are not queued again.
  EXPECT_EQ(run().value_or("?"), "not_configured");
  EXPECT_EQ(queue_rows().size(), 6u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT entity_id) FROM sync_queue"), 6);
  EXPECT_EQ(sync_state("member_pushes_owed"), std::nullopt);
  EXPECT_EQ(sync_state("member_pushes_queued"), std::nullopt);
}

// Owed pushes go out in pieces, each recorded with its progress: a desk
// stopped after the first pieces queues only the rest when it comes back.
TEST_F(MemberDownload, OwedPushesResumeWhereTheLastPieceEnded) {
  add_device("front");
  // The owed ids are a JSON array kept as one text, here [1,2, and so on up to 1200].
  std::string ids = "[";
  for (int id = 1; id <= 1200; ++id) {
    add_member(id, "Member " + std::to_string(id));
    ids += (id > 1 ? "," : "") + std::to_string(id);
  }
  set_sync_state("member_pushes_owed", ids + "]");
  // With 500 of the 1200 already queued, ids 501 to 1200 remain: 700 items for the single
  // terminal.
  set_sync_state("member_pushes_queued", "500");
  ASSERT_TRUE(queue_owed_pushes(*state).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 700);
  // The member's id is cut out after the colon and compared as a number; compared as text, 1000
  // would come before 501.
  EXPECT_EQ(count("SELECT MIN(CAST(substr(entity_id, instr(entity_id, ':') + 1) AS INTEGER)) FROM sync_queue"), 501);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT entity_id) FROM sync_queue"), 700);
  EXPECT_EQ(sync_state("member_pushes_owed"), std::nullopt);
  // Nothing owed any more: another run queues nothing.
  ASSERT_TRUE(queue_owed_pushes(*state).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 700);
}

// Pairs one scripted reply with the text the run returns and the error it stores. The name becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct FailureCase {
  const char* name;
  MemberServiceReply reply;
  const char* member_text;
  const char* stored_error;
};

// Adds the parameter to the ordinary fixture, so each case gets a new desk and service and has its
// limits restored.
class MemberDownloadFailure : public MemberDownload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MemberDownloadFailure, IsClassifiedAndAppliesNothing) {
  const FailureCase& c = GetParam();
  // Both time limits drop to 800 ms so that the hanging reply ends soon, while the cap on a whole
  // reply stays as it was.
  set_service_limits({std::chrono::milliseconds(800), std::chrono::milliseconds(800), saved_limits.max_reply_bytes});
  add_device("front");
  service.script_full_list(c.reply);
  auto text = run();
  // The held request is let go before the checks, because a failing ASSERT would leave the test
  // without reaching a later call.
  service.release_hangs();
  // These failures are ordinary outcomes: the run succeeds and its text names the kind of failure.
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, c.member_text);
  EXPECT_EQ(sync_state("last_sync_error"), c.stored_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);
  // A terminal is present, so an applied list would have left queue items too. With both markers
  // still missing, the next run asks for the full list again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(sync_state("last_successful_member_sync_at"), std::nullopt);
  EXPECT_EQ(sync_state("last_full_member_sync_at"), std::nullopt);
}

// Two hundred members make a text long enough to be cut off midway, and well over the 4096 bytes
// another test allows.
std::string big_list_text() {
  std::vector<nlohmann::json> members;
  for (int i = 1; i <= 200; ++i) members.push_back(fake_member(i, "Member " + std::to_string(i)));
  return fake_member_list(members).dump();
}

// A rejected token is "unauthorized". A reply that is cut short or never comes is "offline", since
// the service may be fine the next time. A reply that arrives but cannot be used is "error",
// stored with the service's own text if it sent one and with a fixed sentence if not.
INSTANTIATE_TEST_SUITE_P(
    Replies, MemberDownloadFailure,
    ::testing::Values(
        FailureCase{"unauthorized", MemberServiceReply::unauthorized(), "unauthorized", "The service rejected the token."},
        FailureCase{"server_error_with_text", MemberServiceReply::server_error("Member store unavailable"), "error",
                    "Member store unavailable"},
        FailureCase{"server_error_without_text", MemberServiceReply::server_error(std::nullopt), "error",
                    "The service returned an unexpected response."},
        FailureCase{"not_json", MemberServiceReply::not_json(), "error", "The service response could not be read."},
        FailureCase{"truncated", MemberServiceReply::truncated(big_list_text()), "offline", "Could not reach the service."},
        FailureCase{"hang", MemberServiceReply::hang(), "offline", "The service timed out."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(MemberDownload, AReplyOverTheSizeCapIsAnErrorNotAnApply) {
  ServiceLimits limits = saved_limits;
  // The list is read as it streams, under the cap of streamed replies.
  limits.max_streamed_reply_bytes = 4096;
  set_service_limits(limits);
  service.script_full_list(MemberServiceReply::json(nlohmann::json::parse(big_list_text())));
  // Passing the cap counts as an unreadable reply and not as a lost connection, and members read
  // before the cap was reached are not kept.
  EXPECT_EQ(run().value_or("?"), "error");
  EXPECT_EQ(sync_state("last_sync_error"), "The service response could not be read.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);
}

// An error reply is read whole for its text: it keeps the cap of a whole
// reply even though a member list may stream far beyond it.
TEST_F(MemberDownload, AnErrorReplyOverTheReplyCapIsNotReadWhole) {
  ServiceLimits limits = saved_limits;
  limits.max_reply_bytes = 4096;
  set_service_limits(limits);
  // Twenty thousand characters are far over the 4096 allowed, so the stored error is the fixed
  // sentence and not the start of the service's text.
  service.script_full_list(MemberServiceReply::server_error(std::string(20'000, 'x')));
  EXPECT_EQ(run().value_or("?"), "error");
  EXPECT_EQ(sync_state("last_sync_error"), "The service response could not be read.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);
}

// An empty 2xx body is not a member list: taking it for "no members" would
// mark a full download done, or move the incremental marker past changes.
TEST_F(MemberDownload, AnEmptySuccessIsUnreadableAndMovesNoMarker) {
  // Only the body is replaced below, so the status stays that of a normal JSON reply.
  MemberServiceReply blank = MemberServiceReply::json(nlohmann::json::object());
  blank.body = " \r\n ";
  MemberServiceReply empty = blank;
  empty.body = "";
  for (bool full : {true, false}) {
    // Three bodies without a list, each tried as a full and as an incremental download, make six
    // rounds.
    for (const MemberServiceReply& reply : {MemberServiceReply::no_content(), empty, blank}) {
      SCOPED_TRACE(std::string(full ? "full " : "incremental ") + std::to_string(reply.status) + " '" + reply.body +
                   "'");
      set_sync_state("force_full_member_sync", full ? "1" : "0");
      // The last full download is recent in every round, so the force flag alone decides the kind
      // of request.
      set_sync_state("last_full_member_sync_at", seconds_ago(60));
      set_sync_state("last_successful_member_sync_at", "2026-03-01T10:00:00+04:00");
      // The same reply is scripted for both kinds, so whichever request the flag leads to receives
      // it.
      service.script_full_list(reply);
      service.script_incremental_list(reply);
      testing::LogCapture logs;
      EXPECT_EQ(run().value_or("?"), "error");
      EXPECT_EQ(sync_state("last_sync_error"), "The service response could not be read.");
      // A forced full download that failed is still due, so its flag has to stay at 1.
      EXPECT_EQ(sync_state("force_full_member_sync"), full ? "1" : "0");
      EXPECT_EQ(sync_state("last_successful_member_sync_at"), "2026-03-01T10:00:00+04:00");
      // This line would show that the run reached the end of an apply, even one that changed no
      // rows.
      EXPECT_FALSE(logs.contains("palvex member sync applied"));
    }
  }
}

TEST_F(MemberDownload, AnUnreadableReplyIsAnErrorAndAppliesNothing) {
  add_device("front");
  // The first two bodies are well-formed JSON that breaks the rules for a record: two status
  // fields at once, and a sync_action that is null. The third is nested 400,000 levels deep, where
  // a reader that calls itself for each level could run out of stack.
  MemberServiceReply alias_twice, null_action, nested;
  alias_twice.body = R"({"data":[{"palvex_user_id":1,"status":"active","account_status":"banned"}]})";
  null_action.body = R"({"data":[{"palvex_user_id":1,"sync_action":null}]})";
  // Deeper than any reply: refused before anything walks it.
  nested.body = R"({"data":[{"palvex_user_id":1,"name":)" + std::string(400'000, '[') + std::string(400'000, ']') +
                "}]}";
  for (const MemberServiceReply& reply :
       {MemberServiceReply::bad_record(), MemberServiceReply::duplicate_keys(), alias_twice, null_action, nested}) {
    // Failure messages show only the first 80 characters, as the nested body is over 800,000 long.
    const std::string body = reply.body.substr(0, 80);
    service.script_full_list(reply);
    auto text = run();
    // Here the run itself fails, whereas a reply that is not JSON at all ends as the text "error".
    // The message is one fixed sentence, and the cause goes into the detail.
    ASSERT_FALSE(text.ok()) << body;
    EXPECT_EQ(text.error().message, "The Palvex member response could not be read.");
    EXPECT_FALSE(text.error().detail.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0) << body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0) << body;
    EXPECT_EQ(sync_state("last_successful_member_sync_at"), std::nullopt) << body;
  }
}

TEST_F(MemberDownload, WithoutAddressOrTokenNothingIsSent) {
  // An address made of blanks, slashes and a health path counts as no address.
  set_setting("palvex_base_url", "  /health/ ");
  EXPECT_EQ(run().value_or("?"), "not_configured");
  set_setting("palvex_base_url", service.base_url());
  {
    auto conn = state->db_conn.lock();
    // Now the address is good and the token is gone, so each of the two is shown to be required by
    // itself.
    ASSERT_TRUE(conn->execute("DELETE FROM secrets").ok());
  }
  EXPECT_EQ(run().value_or("?"), "not_configured");
  EXPECT_EQ(service.request_count(), 0u);
  // A desk that is not set up yet is no failed download, so no error is stored.
  EXPECT_EQ(sync_state("last_sync_error"), std::nullopt);
}

// The writes are set-based, yet a member named twice in one reply ends as
// applying the records one after the other would leave it.
TEST_F(MemberDownload, AMemberNamedTwiceEndsAsTheRecordsInReplyOrderLeaveIt) {
  nlohmann::json deleted = fake_member(1, "Ana");
  deleted["sync_action"] = "delete";
  nlohmann::json revived = fake_member(2, "Ben again");
  nlohmann::json gone = fake_member(2, "Ben");
  gone["sync_action"] = "delete";
  // Member 1 is added and then deleted, member 2 is deleted and then sent again, and member 3
  // comes twice with another name and access. In each case the later record has to win.
  service.script_full_list(MemberServiceReply::json(fake_member_list(
      {fake_member(1, "Ana"), deleted, gone, revived, fake_member(3, "Cy", true), fake_member(3, "Cy later", false)})));
  ASSERT_EQ(run().value_or("?"), "online");
  // A delete marks the row and takes the access away; the row and its name stay.
  EXPECT_EQ(count("SELECT deleted FROM members WHERE palvex_user_id = 1"), 1);
  EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 1 AND name = 'Ana'"), 1);
  EXPECT_EQ(count("SELECT deleted FROM members WHERE palvex_user_id = 2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 2 AND name = 'Ben again'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE palvex_user_id = 3 AND name = 'Cy later' "
                  "AND access_allowed = 0"),
            1);
  // Six records end as three rows, each waiting for its push.
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE cloud_sync_status = 'pending'"), 3);
}

// The reply is read as it arrives, with the strict reader's rules intact:
// a key given twice deep inside a late record refuses the whole reply.
TEST_F(MemberDownload, AKeyGivenTwiceLateInALongReplyRefusesItWhole) {
  add_device("front");
  std::string body = R"({"data":[)";
  // The 3000 good records come before the bad one, so applying records while they arrive would
  // leave rows behind. The zero counts below show that nothing is stored until the whole reply has
  // been read.
  for (int i = 1; i <= 3000; ++i) body += fake_member(i, "Member " + std::to_string(i)).dump() + ",";
  body += R"({"palvex_user_id":3001,"membership":{"plan_name":"A","plan_name":"B"}}]})";
  MemberServiceReply reply;
  reply.body = body;
  service.script_full_list(reply);
  auto text = run();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "The Palvex member response could not be read.");
  // The detail names the repeated key, which is how the cause can be found in a long reply.
  EXPECT_NE(text.error().detail.find("plan_name"), std::string::npos) << text.error().detail;
  EXPECT_EQ(count("SELECT COUNT(*) FROM members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
}

// A member whose access is withdrawn in an incremental download reaches the
// terminal before the routine pushes the last full download queued.
TEST_F(MemberDownload, ARevocationGoesAheadOfTheRoutinePushes) {
  testing::FakeTerminal fake;
  fake.script_push_target();
  // The row needs the fake's own port and the password it accepts, or no push would reach it.
  const int64_t device = add_device("front", true, fake.port());
  set_device_password(device, fake.auth().password);
  std::vector<nlohmann::json> all;
  // Sixty members put sixty routine pushes in the queue, with member 45 far from the front.
  for (int i = 1; i <= 60; ++i) all.push_back(fake_member(i, "Member " + std::to_string(i)));
  service.script_full_list(MemberServiceReply::json(fake_member_list(all, "2026-03-01T10:00:00+04:00")));
  ASSERT_EQ(run().value_or("?"), "online");
  // The terminal already holds every member with access from an earlier run.
  with_db([&](db::Connection& conn) {
    // With every member recorded as synced and allowed, the later change for member 45 withdraws
    // access the terminal already gives. The member's id also serves as the employee number, which
    // is what the pushed users are compared by.
    return conn.execute("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, sync_status, "
                        "access_enabled, created_at, updated_at) SELECT ?1, palvex_user_id, palvex_user_id, "
                        "'synced', 1, 'then', 'then' FROM members",
                        device)
        .ok();
  });
  // The full download has just been made, so this run asks only for changes and gets the one
  // member who lost access.
  service.script_incremental_list(MemberServiceReply::json(fake_member_list({fake_member(45, "Member 45", false)})));
  ASSERT_EQ(run().value_or("?"), "online");
  ASSERT_EQ(service.requests().back().updated_since.has_value(), true);

  auto terminal = run_hikvision_sync(state);
  ASSERT_TRUE(terminal.ok());
  std::vector<std::string> employees;
  for (const nlohmann::json& user : fake.pushed_users()) employees.push_back(user["employeeNo"].get<std::string>());
  ASSERT_FALSE(employees.empty());
  // In plain queue order employee 1 would be first and 45 would wait behind 44 others.
  EXPECT_EQ(employees.front(), "45");
  // The withdrawal is also recorded for the terminal once its push has gone through.
  EXPECT_EQ(count("SELECT access_enabled FROM device_members WHERE palvex_user_id = 45"), 0);
}

// The validity a terminal was given is kept when its push succeeds; a later
// download that ends a member's validity sooner pushes that member first, and
// one that extends it next, ahead of the routine re-pushes of the others.
TEST_F(MemberDownload, AValidityChangeGoesAheadOfTheRoutinePushes) {
  testing::FakeTerminal fake;
  fake.script_push_target();
  const int64_t device = add_device("front", true, fake.port());
  set_device_password(device, fake.auth().password);
  // Builds a list of 30 members and replaces the end date of those named in the map; the others
  // keep the fake's usual 2026-12-31.
  const auto members_ending = [](const std::map<int, std::string>& ends) {
    std::vector<nlohmann::json> all;
    for (int i = 1; i <= 30; ++i) {
      all.push_back(fake_member(i, "Member " + std::to_string(i)));
      if (auto end = ends.find(i); end != ends.end()) all.back()["membership"]["end_date"] = end->second;
    }
    return fake_member_list(all);
  };
  service.script_full_list(MemberServiceReply::json(members_ending({})));
  ASSERT_EQ(run().value_or("?"), "online");
  // One pass may leave items waiting, so up to five are made until every item is done.
  for (int pass = 0; pass < 5 && count("SELECT COUNT(*) FROM sync_queue WHERE status <> 'done'") > 0; ++pass)
    ASSERT_TRUE(run_hikvision_sync(state).ok());
  // An end date without a time is kept as the last second of that day. These stored values are
  // what the next download is compared with.
  ASSERT_EQ(count("SELECT COUNT(*) FROM device_members WHERE valid_end_time = '2026-12-31T23:59:59'"), 30);

  // The first round's pushes are forgotten, so the list read later starts with the second round.
  fake.clear_requests();
  set_sync_state("force_full_member_sync", "1");
  // Against the stored 2026-12-31, member 17 now ends eight months sooner and member 23 a year
  // later, while the other 28 stay the same.
  service.script_full_list(MemberServiceReply::json(members_ending({{17, "2026-04-30"}, {23, "2027-12-31"}})));
  ASSERT_EQ(run().value_or("?"), "online");
  ASSERT_TRUE(run_hikvision_sync(state).ok());
  const std::vector<nlohmann::json> pushed = fake.pushed_users();
  ASSERT_GE(pushed.size(), 3u);
  // The shortened validity goes first, since until then the terminal would admit the member for
  // too long. The extended one follows, and the routine pushes start with member 1.
  EXPECT_EQ(pushed[0]["employeeNo"], "17");
  EXPECT_EQ(pushed[0]["Valid"]["endTime"], "2026-04-30T23:59:59");
  EXPECT_EQ(pushed[1]["employeeNo"], "23");
  EXPECT_EQ(pushed[2]["employeeNo"], "1");
  // The new end replaces the old one after the push, so a later download with the same date is no
  // change any more.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_members WHERE palvex_user_id = 17 "
                  "AND valid_end_time = '2026-04-30T23:59:59'"),
            1);
}

}  // namespace
}  // namespace palvex::sync
