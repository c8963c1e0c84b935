/*
 * Delivers members from the local database to a fake terminal and checks the requests sent, the
 * person record stored there and the row kept in device_members. A delivery tries SetUp, then
 * Modify, then Record until one is accepted, and afterwards reads the person back to learn what is
 * enrolled. The tests steer this by making the fake refuse single operations or by stopping it
 * altogether. The device's connection status is checked too, since a refusal and an unreachable
 * terminal must leave different traces.
 */
#include <gtest/gtest.h>

#include "fakes/fake_terminal_persons.h"
#include "sync/member_delivery.h"
#include "terminal/terminal_fixture.h"

namespace palvex::testing {
namespace {

class DeliveryTest : public TerminalTest {
 protected:
  // Goes to the fixture's door row, with member 17 unless the test names another.
  Status deliver(int64_t member = 17) { return sync::deliver_member_to_device(desk.state(), member, door); }

  std::string member_row(const std::string& column, int64_t member = 17) {
    return desk.text("SELECT " + column + " FROM device_members WHERE device_id = " + std::to_string(door) +
                     " AND palvex_user_id = " + std::to_string(member));
  }

  FakePersonStore persons{terminal};
};

TEST_F(DeliveryTest, SetUpRefusedModifyAcceptedIsTwoWritesAndSynced) {
  desk.add_member({17, "Check-in Ana", true, "Active", "active", "2026-05-31T10:00:00+03:00"});
  // The refusal stays in force for both deliveries. In the first, Modify has no record to change,
  // so Record creates it; in the second, Modify succeeds.
  persons.refuse("SetUp", FakeReply::status_code(4, "notSupport"));
  // An earlier record exists, so Modify can change it.
  ASSERT_TRUE(deliver().ok()) << "first delivery goes through Record";
  // Forgets the first delivery's requests, so the counts below belong to the second alone.
  terminal.clear_requests();
  persons.set_enrolment("17", 1, 2);

  Status delivered = deliver();
  ASSERT_TRUE(delivered.ok()) << delivered.error().message << " " << delivered.error().detail;
  EXPECT_EQ(answered("PUT", "/ISAPI/AccessControl/UserInfo/SetUp"), 1u);
  EXPECT_EQ(answered("PUT", "/ISAPI/AccessControl/UserInfo/Modify"), 1u);
  EXPECT_EQ(answered("POST", "/ISAPI/AccessControl/UserInfo/Record"), 0u);

  const auto record = persons.record("17");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["name"], "Check-in Ana");
  EXPECT_EQ((*record)["Valid"]["enable"], true);
  // The membership ends at 10:00 on 31 May, but the terminal gets the end of that day.
  EXPECT_EQ((*record)["Valid"]["endTime"], "2026-05-31T23:59:59");
  EXPECT_EQ((*record)["doorRight"], "1");
  EXPECT_EQ(member_row("sync_status"), "synced");
  EXPECT_EQ(member_row("face_enrolled"), "1");
  // The column is a flag and not a count: two fingerprints are stored as 1.
  EXPECT_EQ(member_row("fingerprint_enrolled"), "1");
  EXPECT_EQ(member_row("access_enabled"), "1");
  EXPECT_EQ(member_row("last_error"), "<null>");
  EXPECT_EQ(device_text("connection_status"), "online");
}

TEST_F(DeliveryTest, BlockedOrDeletedMembersArePushedWithoutDoorRight) {
  // The odd case and spacing show that the status is normalised before it is judged. Di has an
  // active status and is held back by the access flag alone.
  const std::vector<MemberRow> members = {
      {21, "Bo", true, "SUSPENDED", "active", std::nullopt},
      {22, "Cy", true, "  pending ", "active", std::nullopt},
      {23, "Di", false, "Active", "active", std::nullopt},
  };
  for (const auto& m : members) desk.add_member(m);
  desk.add_member({24, "Ed", true, "Active", "active", std::nullopt});
  // Ed would be let in but for this flag, so the missing door right can come only from the
  // deletion.
  desk.exec("UPDATE members SET deleted = 1 WHERE palvex_user_id = 24");
  for (int64_t id : {21, 22, 23, 24}) {
    // Delivery still succeeds: a blocked member is written to the terminal as disabled rather than
    // skipped, which also takes away rights granted earlier.
    ASSERT_TRUE(deliver(id).ok()) << id;
    const auto record = persons.record(std::to_string(id));
    ASSERT_TRUE(record) << id;
    EXPECT_EQ((*record)["Valid"]["enable"], false) << id;
    EXPECT_EQ((*record)["doorRight"], "") << id;
    EXPECT_TRUE((*record)["RightPlan"].empty()) << id;
    EXPECT_EQ(member_row("access_enabled", id), "0") << id;
  }
}

TEST_F(DeliveryTest, AnUnreachableTerminalCostsThreeAttemptsAndGoesOffline) {
  desk.add_member({17, "Ana", true, "Active", "active", std::nullopt});
  terminal.stop();
  Status delivered = deliver();
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error().message, "The member could not be synchronized to the device.");
  const std::string& detail = delivered.error().detail;
  // The detail lists the attempts in the order they were made, joined by " | "; position 0 means
  // that SetUp comes first.
  EXPECT_EQ(detail.find("PUT /ISAPI/AccessControl/UserInfo/SetUp?format=json -> "), 0u) << detail;
  EXPECT_NE(detail.find(" | PUT /ISAPI/AccessControl/UserInfo/Modify?format=json -> "), std::string::npos);
  EXPECT_NE(detail.find(" | POST /ISAPI/AccessControl/UserInfo/Record?format=json -> "), std::string::npos);
  EXPECT_NE(detail.find("error sending request"), std::string::npos);
  EXPECT_EQ(member_row("sync_status"), "error");
  EXPECT_EQ(member_row("last_error"), "The member could not be synchronized to the device.");
  EXPECT_EQ(member_row("last_synced_at"), "<null>");
  EXPECT_EQ(device_text("connection_status"), "offline");
}

TEST_F(DeliveryTest, EveryAttemptRefusedKeepsTheTerminalOnlineStatusAndTheOldRow) {
  desk.add_member({17, "Ana", true, "Active", "active", std::nullopt});
  // Set before the successful delivery so that the row already holds face_enrolled 1 when the
  // failing one starts.
  persons.set_enrolment("17", 1, 0);
  ASSERT_TRUE(deliver().ok());
  const std::string synced_at = member_row("last_synced_at");
  for (const char* operation : {"SetUp", "Modify", "Record"})
    persons.refuse(operation, FakeReply::status_code(6, "badJsonContent"));

  Status delivered = deliver();
  ASSERT_FALSE(delivered.ok());
  EXPECT_NE(delivered.error().detail.find("badJsonContent"), std::string::npos) << delivered.error().detail;
  EXPECT_EQ(answered("POST", "/ISAPI/AccessControl/UserInfo/Record"), 1u);
  EXPECT_EQ(member_row("sync_status"), "error");
  // A failure changes the status but keeps the last successful time and the enrolment flags, so
  // the row still tells what the terminal last accepted.
  EXPECT_EQ(member_row("last_synced_at"), synced_at);
  EXPECT_EQ(member_row("face_enrolled"), "1");
  // The terminal answered, even if only to refuse, so it stays online, unlike the stopped one in
  // the test above.
  EXPECT_EQ(device_text("connection_status"), "online");
}

TEST_F(DeliveryTest, AFailedReadBackKeepsTheEnrolmentColumns) {
  desk.add_member({17, "Ana", true, "Active", "active", std::nullopt});
  // Read-back comes after the write has been accepted, so an unreadable answer does not undo the
  // success. The columns stay NULL, meaning not known, instead of turning to 0.
  persons.refuse("Search", FakeReply::text("<html>busy</html>"));
  ASSERT_TRUE(deliver().ok());
  EXPECT_EQ(member_row("sync_status"), "synced");
  EXPECT_EQ(member_row("face_enrolled"), "<null>");
  persons.refuse("Search", FakeReply::status_code(4, "notSupport"));
  ASSERT_TRUE(deliver().ok());
  EXPECT_EQ(member_row("face_enrolled"), "<null>");
}

TEST_F(DeliveryTest, MissingMemberDeviceOrPassword) {
  EXPECT_EQ(deliver(99).error().message, "That member is not in the local cache.");
  desk.add_member({17, "Ana", true, "Active", "active", std::nullopt});
  EXPECT_EQ(sync::deliver_member_to_device(desk.state(), 17, 4242).error().message, "That device could not be found.");
  desk.exec("UPDATE devices SET encrypted_password = NULL");
  EXPECT_EQ(deliver().error().message, "This device does not have a password saved.");
  // All three checks come before any contact with the terminal, so not one request was sent.
  EXPECT_TRUE(terminal.requests().empty());
}

TEST_F(DeliveryTest, NameCarriesTheNextDirection) {
  desk.add_member({17, "Check-in Ana", true, "Active", "active", std::nullopt});
  desk.add_member({18, "", true, "Active", "active", std::nullopt});
  desk.set_setting("attendance_mode", "exit_only");
  ASSERT_TRUE(deliver(17).ok());
  ASSERT_TRUE(deliver(18).ok());
  // With exits only, the next direction is out. The old "Check-in" prefix is replaced and not
  // stacked, and an empty name becomes "Member".
  EXPECT_EQ((*persons.record("17"))["name"], "Check-out Ana");
  EXPECT_EQ((*persons.record("18"))["name"], "Check-out Member");
}

}  // namespace
}  // namespace palvex::testing
