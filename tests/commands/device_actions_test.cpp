// The terminal actions against the fake terminal: the door table, the
// clock, one person record, pushing every member (also to a terminal that
// is gone) and pulling missed events.
#include "commands/device_actions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "commands/device_fixture.h"
#include "fakes/fake_terminal_events.h"
#include "fakes/fake_terminal_persons.h"
#include "fakes/leveled_log.h"
#include "hikvision/door_control.h"
#include "sync/device_poll.h"

namespace palvex::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeReply;

constexpr const char* kDoorPath = "/ISAPI/AccessControl/RemoteControl/door/1";

// Every test starts with one saved terminal whose row id is in door_. Saving it already writes a
// device_added audit row, so the tests below count particular actions instead of the whole audit
// table.
class DeviceActionTest : public DeviceCommandTest {
 protected:
  void SetUp() override { door_ = save(terminal_input()); }

  // The name is pasted into the SQL text as it is, so it must not contain a single quote. Access
  // is switched on for every member, deleted or not, which leaves the deleted flag as the only
  // reason for access to be off.
  void add_member(int64_t id, const std::string& name, bool deleted = false) {
    desk_.exec("INSERT INTO members(palvex_user_id, name, access_allowed, deleted, created_at, updated_at) VALUES (" +
               std::to_string(id) + ", '" + name + "', 1, " + (deleted ? "1" : "0") + ", 'x', 'x')");
  }

  // Door commands that reached the terminal with a valid answer.
  std::vector<std::string> door_bodies() {
    std::vector<std::string> bodies;
    // Requests the fake did not mark as authenticated are left out, so an attempt made before the
    // login was answered does not count as a second door command.
    for (const auto& request : terminal_.requests_to("PUT", kDoorPath))
      if (request.authenticated) bodies.push_back(request.body);
    return bodies;
  }

  int64_t door_ = 0;
};

// Here the text itself is pinned down. The door table below compares against door_document, so it
// would not notice a change in the document.
TEST(DoorDocument, IsOneLineWithTheCommand) {
  EXPECT_EQ(hikvision::door_document("alwaysOpen"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RemoteControlDoor version=\"2.0\" "
            "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><cmd>alwaysOpen</cmd></RemoteControlDoor>");
}

TEST_F(DeviceActionTest, DoorTable) {
  terminal_.on("PUT", kDoorPath, [](const testing::FakeRequest&) { return FakeReply::status_code(1); });
  struct DoorCase {
    const char* action;
    const char* sent;  // nullptr: nothing is sent
    const char* reply;
    const char* audit;
  };
  // Blanks around the action are dropped, but upper and lower case matter: " close " works and
  // "Close" does not. The spellings with an underscore are turned into the terminal's own words,
  // and the lasting commands share reply and audit action with the short ones.
  const DoorCase cases[] = {
      {"open", "open", "Door opened.", "door_opened"},
      {" close ", "close", "Door closed.", "door_closed"},
      {"alwaysOpen", "alwaysOpen", "Door opened.", "door_opened"},
      {"always_open", "alwaysOpen", "Door opened.", "door_opened"},
      {"alwaysClose", "alwaysClose", "Door closed.", "door_closed"},
      {"always_close", "alwaysClose", "Door closed.", "door_closed"},
      {"Close", nullptr, "Choose open or close.", nullptr},
      {"OPEN", nullptr, "Choose open or close.", nullptr},
      {"", nullptr, "Choose open or close.", nullptr},
  };
  for (const DoorCase& c : cases) {
    SCOPED_TRACE(c.action);
    terminal_.clear_requests();
    // Audit rows pile up over the cases, so each case compares with the counts taken just before
    // its call. The third case, alwaysOpen, finds one door_opened row and must leave two.
    const int64_t opened = audits("door_opened");
    const int64_t closed = audits("door_closed");
    ordered_json reply = call("control_device_door", {{"device_id", door_}, {"action", c.action}});
    if (c.sent) {
      EXPECT_EQ(reply["data"], c.reply);
      ASSERT_EQ(door_bodies().size(), 1u);
      EXPECT_EQ(door_bodies()[0], hikvision::door_document(c.sent));
      EXPECT_EQ(audits(c.audit), (std::string(c.audit) == "door_opened" ? opened : closed) + 1);
    } else {
      EXPECT_EQ(reply["message"], c.reply);
      // No request of any kind may go out, so an unknown action has to be refused before the
      // terminal is contacted.
      EXPECT_EQ(terminal_.requests().size(), 0u);
      EXPECT_EQ(audits("door_opened") + audits("door_closed"), opened + closed);
    }
  }
  EXPECT_EQ(column(door_, "connection_status"), "online");
}

TEST_F(DeviceActionTest, RefusedDoorCommandChangesNothing) {
  terminal_.on("PUT", kDoorPath, [](const testing::FakeRequest&) { return FakeReply::status_code(4, "notSupport"); });
  ordered_json reply = call("control_device_door", {{"device_id", door_}, {"action", "open"}});
  EXPECT_EQ(reply["message"], "The door command was not accepted by the device.");
  // "unknown" is what a freshly saved terminal has. A refused command leaves it there, while the
  // accepted commands in the table above end with "online".
  EXPECT_EQ(column(door_, "connection_status"), "unknown");
  EXPECT_EQ(audits("door_opened"), 0);
  EXPECT_EQ(call("control_device_door", {{"device_id", 999}, {"action", "open"}})["detail"],
            "Query returned no rows");
}

// Once the door has moved, the answer says so even when the bookkeeping fails.
TEST_F(DeviceActionTest, ADoorThatMovedIsAnsweredAsMovedWhenItsAuditFails) {
  terminal_.on("PUT", kDoorPath, [](const testing::FakeRequest&) { return FakeReply::status_code(1); });
  // The table goes only after SetUp has saved the terminal, so the first audit write to fail is
  // the one that follows the door command.
  desk_.exec("DROP TABLE audit_logs");
  testing::LeveledLog log;
  ordered_json reply = call("control_device_door", {{"device_id", door_}, {"action", "open"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"], "Door opened.");
  // One body means the failed audit did not make the command go out a second time, which would
  // move the door again.
  EXPECT_EQ(door_bodies().size(), 1u);
  EXPECT_TRUE(log.has(logging::Level::Error, {"door command could not be recorded"}));
}

TEST_F(DeviceActionTest, ClockIsSetAndRecordedEvenWhenTheEventHostIsRefused) {
  // Only the event host is refused here. The clock request is still accepted, and the clock alone
  // decides the reply.
  terminal_.on("PUT", "/ISAPI/Event/notification/httpHosts",
               [](const testing::FakeRequest&) { return FakeReply::status_code(4); });
  ordered_json reply = call("sync_device_time", {{"device_id", door_}});
  EXPECT_EQ(reply["data"], "Device time updated to this computer's clock.");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key = 'device_time_synced_" + std::to_string(door_) +
                        "'"),
            1);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE 'device_listen_configured_%'"), 0);
  // The device_added row comes from SetUp and is left out. Setting the clock adds no audit row for
  // the terminal.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'device' AND action <> 'device_added'"),
            0);

  terminal_.on("PUT", "/ISAPI/System/time", [](const testing::FakeRequest&) { return FakeReply::status_code(4); });
  // The first half left its clock key behind. With the table emptied, a count of zero shows that a
  // refused clock records nothing.
  desk_.exec("DELETE FROM sync_state");
  EXPECT_EQ(call("sync_device_time", {{"device_id", door_}})["message"], "The device time could not be updated.");
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state"), 0);
}

TEST_F(DeviceActionTest, PersonLookupWordsTheEnrolment) {
  testing::FakePersonStore persons(terminal_);
  add_member(31, "Ada Lovelace");
  // The push puts person 31 on the terminal; without it there would be no record to give an
  // enrolment to or to look up.
  ASSERT_EQ(call("sync_device_members", {{"device_id", door_}})["data"]["synced"], 1);
  // No face and two fingerprints: a count of 0 is worded "not_enrolled" and 2 becomes "enrolled".
  persons.set_enrolment("31", 0, 2);

  ordered_json reply = call("lookup_device_person", {{"device_id", door_}, {"employee_no", " 31 "}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["found"], true);
  EXPECT_EQ(reply["data"]["employee_no"], "31");
  EXPECT_EQ(reply["data"]["face"], "not_enrolled");
  EXPECT_EQ(reply["data"]["fingerprint"], "enrolled");
  EXPECT_EQ(reply["data"]["access_enabled"], true);

  // A person the terminal does not have is an answer, not an error. Face and fingerprint then read
  // "unknown" instead of "not_enrolled", and the fields without a value are null but still
  // present.
  reply = call("lookup_device_person", {{"device_id", door_}, {"employee_no", "404"}});
  EXPECT_EQ(reply["data"], (ordered_json{{"found", false},
                                         {"employee_no", "404"},
                                         {"name", nullptr},
                                         {"face", "unknown"},
                                         {"fingerprint", "unknown"},
                                         {"access_enabled", nullptr}}));
}

TEST_F(DeviceActionTest, MemberPushCountsAndAudits) {
  testing::FakePersonStore persons(terminal_);
  // A push with no members still succeeds and still writes its audit row, which is the first of
  // the three counted at the end.
  EXPECT_EQ(call("sync_device_members", {{"device_id", door_}})["data"], (ordered_json{{"synced", 0}, {"failed", 0}}));
  EXPECT_EQ(audits("manual_member_sync"), 1);

  add_member(1, "A");
  add_member(2, "B");
  add_member(3, "Gone", /*deleted=*/true);
  // A deleted member still on the terminal goes out again, with access off.
  desk_.exec("INSERT INTO device_members(device_id, palvex_user_id, hikvision_employee_no, created_at, updated_at) "
             "VALUES (" + std::to_string(door_) + ", 3, '3', 'x', 'x')");
  // All three ways of writing a person are refused, so the push fails whichever of them it uses.
  // The three failures are members 1 and 2 and the deleted member 3, who counts because of the
  // device_members row.
  persons.refuse("SetUp", FakeReply::status_code(4));
  persons.refuse("Modify", FakeReply::status_code(4));
  persons.refuse("Record", FakeReply::status_code(4));
  EXPECT_EQ(call("sync_device_members", {{"device_id", door_}})["data"], (ordered_json{{"synced", 0}, {"failed", 3}}));
  // A refusal is not an unreachable terminal: every member was tried.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_members WHERE sync_status = 'error'"), 3);

  // A second store on the same terminal takes over the person requests, without the refusals set
  // on the first one and without any records.
  testing::FakePersonStore accepting(terminal_);
  EXPECT_EQ(call("sync_device_members", {{"device_id", door_}})["data"], (ordered_json{{"synced", 3}, {"failed", 0}}));
  // If the record is missing, value_or supplies an empty document whose fields read as null, so
  // the check fails cleanly instead of crashing.
  EXPECT_EQ(accepting.record("3").value_or(json())["Valid"]["enable"], false);
  EXPECT_EQ(accepting.record("1").value_or(json())["Valid"]["enable"], true);
  EXPECT_EQ(audits("manual_member_sync"), 3);

  // Unknown terminal 999 reports failures instead of an error. Only members 1 and 2 are counted,
  // because deleted member 3 has a device_members row for door_ and none for 999.
  EXPECT_EQ(call("sync_device_members", {{"device_id", 999}})["data"], (ordered_json{{"synced", 0}, {"failed", 2}}));
}

// A terminal that is gone is contacted once, not once per member.
TEST_F(DeviceActionTest, MemberPushToAStoppedTerminalStopsAfterTheFirstContact) {
  for (int64_t id = 1; id <= 5; ++id) add_member(id, "M" + std::to_string(id));
  terminal_.stop();
  EXPECT_EQ(call("sync_device_members", {{"device_id", door_}})["data"], (ordered_json{{"synced", 0}, {"failed", 5}}));
  // All five members count as failed in the reply, but only the one that was tried gets an error
  // row. The other four were never sent, so nothing is stored about them.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_members WHERE sync_status = 'error'"), 1);
  EXPECT_EQ(column(door_, "connection_status"), "offline");
  EXPECT_EQ(audits("manual_member_sync"), 1);
}

TEST_F(DeviceActionTest, PullRecordsMissedEventsOnce) {
  testing::FakeAcsEventLog log(terminal_);
  add_member(17, "Scan");
  // The log now holds serials 1 to 3, both ends included, all for member 17.
  log.add_scans(1, 3, "17");
  ordered_json reply = call("pull_device_events", {{"device_id", door_}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["fetched"], 3);
  std::vector<std::string> keys;
  for (const auto& item : reply["data"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fetched", "attendance_created", "duplicates"}));
  // Each fetched event has to end up as a visit or as a duplicate. How the three split is left
  // open; only the sum is fixed.
  EXPECT_EQ(reply["data"]["attendance_created"].get<int64_t>() + reply["data"]["duplicates"].get<int64_t>(), 3);
  // The first pull has moved the stored position past serial 3, so the second finds nothing new
  // even though the log still holds the events.
  EXPECT_EQ(call("pull_device_events", {{"device_id", door_}})["data"]["fetched"], 0);
  EXPECT_EQ(audits("manual_member_sync"), 0);
}

// A removed terminal's raw events stay; they must not block the events of a
// terminal saved after it, even one that gets the same row id.
TEST_F(DeviceActionTest, ARemovedTerminalsEventsDoNotBlockTheNextOne) {
  add_member(17, "Scan");
  {
    testing::FakeAcsEventLog log(terminal_);
    log.add_scans(1, 3, "17");
    ASSERT_EQ(call("pull_device_events", {{"device_id", door_}})["data"]["fetched"], 3);
  }
  ASSERT_EQ(call("delete_device", {{"device_id", door_}})["ok"], true);

  // Another terminal (another serial number) with a log of its own.
  testing::FakeTerminal next;
  // The second terminal gives its own serial number, while its log repeats serials 1 to 3 for the
  // same member. Only the terminal's identity tells these events from the ones already stored.
  next.on("GET", "/ISAPI/System/deviceInfo", [](const testing::FakeRequest&) {
    return FakeReply::xml("<DeviceInfo version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">"
                          "<model>DS-K1T671</model><serialNumber>SN-NEXT</serialNumber></DeviceInfo>");
  });
  testing::FakeAcsEventLog next_log(next);
  next_log.add_scans(1, 3, "17");
  json input = terminal_input("Side door");
  input["http_port"] = next.port();
  const int64_t side = save(input);
  // Counted after the removal, because the visits of the first terminal stay in the table and
  // would hide a pull that adds none.
  const int64_t visits_before = desk_.count("SELECT COUNT(*) FROM attendance_events");
  ordered_json reply = call("pull_device_events", {{"device_id", side}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["fetched"], 3);
  // The old raw events lost their device_id with the removal, so exactly the three new ones belong
  // to this row, even when it reuses the old id.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_events WHERE device_id = " + std::to_string(side)), 3);
  EXPECT_GT(desk_.count("SELECT COUNT(*) FROM attendance_events"), visits_before);
}

// The same terminal removed and added again: what the desk already holds
// comes in once, what is new is recorded.
TEST_F(DeviceActionTest, ARemovedAndReAddedTerminalImportsOnlyItsNewEvents) {
  add_member(17, "Scan");
  testing::FakeAcsEventLog log(terminal_);
  log.add_scans(1, 3, "17");
  ASSERT_EQ(call("probe_device", {{"device_id", door_}})["ok"], true);
  ASSERT_EQ(call("pull_device_events", {{"device_id", door_}})["data"]["fetched"], 3);
  ASSERT_EQ(call("delete_device", {{"device_id", door_}})["ok"], true);
  save(terminal_input("Side door"));  // takes another id
  // The side door was saved first to use up the freed row id. The terminal therefore comes back
  // under a different id, and its old events cannot be recognised by that id.
  const int64_t again = save(terminal_input("Front door again"));
  log.add_scans(4, 5, "17");
  ordered_json reply = call("pull_device_events", {{"device_id", again}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // Three old events and two new ones make five. Importing the old three again would give eight.
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM device_events"), 5);
  EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM attendance_events"), 5);
}

// A terminal removed while a poll is talking to it keeps none of its keys.
// The poll's writes that come after the removal would otherwise stay, and
// the next terminal saved under the same id would take the clock and event
// host for done.
TEST_F(DeviceActionTest, ATerminalRemovedDuringAPollLeavesNoKeyBehind) {
  // The terminal reports no serial number, so the row keeps the log state.
  terminal_.on("GET", "/ISAPI/System/deviceInfo", [](const testing::FakeRequest&) {
    return FakeReply::xml("<DeviceInfo version=\"2.0\" xmlns=\"http://www.isapi.org/ver20/XMLSchema\">"
                          "<model>DS-K1T671</model></DeviceInfo>");
  });
  testing::FakeAcsEventLog log(terminal_);
  log.add_scans(1, 3, "17");
  std::mutex mutex;
  std::string remove_at;
  int64_t removing = 0;
  // This hook runs before the fake answers, so the removal happens while the poll is waiting for
  // its reply. The step is matched as the start of "METHOD path", which also fits a path that goes
  // on with a query.
  terminal_.before_answering([&](const testing::FakeRequest& request) {
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (remove_at.empty() || !(request.method + " " + request.path).starts_with(remove_at)) return;
      // Taking the id and leaving 0 makes the removal happen once per step, even when the poll
      // sends the same request again. The lock ends before delete_device is called, so other
      // requests can pass the hook meanwhile.
      id = std::exchange(removing, 0);
    }
    if (id != 0) EXPECT_EQ(call("delete_device", {{"device_id", id}})["ok"], true);
  });

  const char* steps[] = {
      "POST /ISAPI/AccessControl/AcsEvent",  // the log then reads as reset: the row's log state is written
      "PUT /ISAPI/System/time",
      "PUT /ISAPI/Event/notification/httpHosts",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const int64_t id = save(terminal_input());
    // Read now, because the row is gone after the poll and some of the keys are named by this uuid
    // instead of the row id.
    const std::string uuid = column(id, "device_uuid");
    // Pulled before up to serial 10: a log that now ends at 3 was reset.
    desk_.exec("INSERT INTO sync_state(key, value, updated_at) VALUES ('event_log_row:" + uuid +
               "', '{\"floor\":10,\"floor_time\":\"\",\"log\":0}', 'x')");
    {
      std::lock_guard<std::mutex> lock(mutex);
      remove_at = step;
      removing = id;
    }
    (void)sync::poll_device(desk_.state(), id);
    // This shows that the hook fired. If the poll never sent the step's request, the terminal
    // would still be there and the key check below would prove nothing.
    ASSERT_EQ(desk_.count("SELECT COUNT(*) FROM devices WHERE id = " + std::to_string(id)), 0);
    // Keys are named either by row id or by uuid, so both forms are searched. The escaped
    // underscore is a literal one: for id 7 the pattern finds keys ending in "_7" but not in
    // "_17".
    EXPECT_EQ(desk_.count("SELECT COUNT(*) FROM sync_state WHERE key LIKE '%\\_" + std::to_string(id) +
                          "' ESCAPE '\\' OR key LIKE '%" + uuid + "%'"),
              0);
  }
  // The hook refers to local variables of this test, while terminal_ belongs to the fixture and
  // outlives them, so it is taken off before they go.
  terminal_.before_answering(nullptr);
}

}  // namespace
}  // namespace palvex::commands
