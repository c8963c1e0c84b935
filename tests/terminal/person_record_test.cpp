/*
 * Tests the rules that turn a member record into what a terminal stores, and the reading of what a
 * terminal answers. They cover whether a member may enter, the user document with its validity
 * end, the parsed user reply, and the name shown on screen. Most are tables of input and expected
 * output. The validity end also runs as SQL in an in-memory database, and its result is compared
 * with the C++ function for the same inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.h"
#include "db/validity_sql.h"
#include "hikvision/next_scan.h"
#include "hikvision/person.h"

namespace palvex::hikvision {
namespace {

// Case and surrounding blanks are ignored, including a no-break space, but the whole word has to
// match: "suspended!" and "not suspended" do not block. A missing status does not block either.
TEST(BlockedStatusTest, Table) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},   {"", false},          {"Active", false},       {" active ", false},
      {"banned", true},        {"PENDING", true},    {"  pending\t", true},   {"Blocked", true},
      {"inactive", true},      {"disabled", true},   {"SUSPENDED", true},     {"suspended!", false},
      {"not suspended", false}, {"\xC2\xA0" "banned", true},
  };
  for (const auto& [status, blocked] : cases) EXPECT_EQ(is_blocked_status(status), blocked) << status.value_or("<none>");
}

// Each refusal is tested with the other conditions in order, so one cause at a time decides the
// result. The status is emptied before deleted is set for that reason.
TEST(MemberAccessFlagTest, AllowedNotDeletedNotBlocked) {
  db::MemberRecord member;
  member.access_allowed = true;
  member.account_status = " Active ";
  EXPECT_TRUE(member_access_flag(member));
  member.membership_status = "expired";  // not consulted
  EXPECT_TRUE(member_access_flag(member));
  member.account_status = "SUSPENDED";
  EXPECT_FALSE(member_access_flag(member));
  member.account_status = std::nullopt;
  member.deleted = true;
  EXPECT_FALSE(member_access_flag(member));
  member.deleted = false;
  member.access_allowed = false;
  EXPECT_FALSE(member_access_flag(member));
}

// A refused member still gets a full record, but with enable false, an empty RightPlan and an
// empty doorRight. Without an end date, the validity runs to the end of 2037.
TEST(UserInfoDocumentTest, GrantedAndRefusedRecords) {
  EXPECT_EQ(user_info_document("1234", "Check-in Ana", true, std::string("2026-05-31")),
            R"({"UserInfo":{"RightPlan":[{"doorNo":1,"planTemplateNo":"1"}],"Valid":{"beginTime":"2020-01-01T00:00:00","enable":true,"endTime":"2026-05-31T23:59:59","timeType":"local"},"doorRight":"1","employeeNo":"1234","name":"Check-in Ana","userType":"normal"}})");
  EXPECT_EQ(user_info_document("7", "Check-out Bo", false, std::nullopt),
            R"({"UserInfo":{"RightPlan":[],"Valid":{"beginTime":"2020-01-01T00:00:00","enable":false,"endTime":"2037-12-31T23:59:59","timeType":"local"},"doorRight":"","employeeNo":"7","name":"Check-out Bo","userType":"normal"}})");
}

// The date is the leading ten characters, and the end is the last second of that day; a time and
// offset after it are dropped without conversion. "2026-5-31" has only nine characters and falls
// back to the default end.
TEST(UserInfoDocumentTest, ValidityEndTable) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::string("2026-05-31"), "2026-05-31T23:59:59"},
      {std::string("2026-05-31T10:00:00+03:00"), "2026-05-31T23:59:59"},
      {std::string("2026-5-31"), "2037-12-31T23:59:59"},
      {std::string(""), "2037-12-31T23:59:59"},
      {std::nullopt, "2037-12-31T23:59:59"},
  };
  for (const auto& [until, end] : cases) EXPECT_EQ(validity_end_time(until), end) << until.value_or("<none>");
}

// The download compares in SQL what a push would send; the two rules must
// give the same bytes, or every push of such a member looks like a change.
TEST(UserInfoDocumentTest, TheSqlValidityEndIsTheSameRule) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  // The multibyte values separate a rule that counts bytes from one that counts characters: five
  // two-byte characters are ten bytes long, and four are eight.
  const std::optional<std::string> cases[] = {
      "2026-05-31", "2026-05-31T10:00:00+03:00", "2026-5-31", "", std::nullopt, "123456789",
      "2026-05-3\xC3\xA9 later",  // the tenth byte is half of a character
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // five characters, ten bytes
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // four characters, eight bytes
  };
  for (const std::optional<std::string>& until : cases) {
    auto stmt = conn->prepare("SELECT " + db::validity_end_sql("?1"));
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all(until).ok());
    // value_or(false) makes a failed step fail the check just as a missing row does.
    ASSERT_EQ(stmt->step().value_or(false), true);
    EXPECT_EQ(stmt->column_text(0), validity_end_time(until)) << until.value_or("<none>");
  }
}

TEST(DeviceUserFromReplyTest, ReadsTheSearchResult) {
  // With several users in the array, the first one is read.
  auto with_array = device_user_from_reply(
      R"({"UserInfoSearch":{"numOfMatches":1,"UserInfo":[{"name":"Check-in Ana","numOfFace":1,"numOfFP":0,"Valid":{"enable":true}},{"name":"other"}]}})");
  EXPECT_TRUE(with_array.found);
  EXPECT_EQ(with_array.name, "Check-in Ana");
  EXPECT_EQ(with_array.face_count, 1);
  EXPECT_EQ(with_array.fingerprint_count, 0);
  EXPECT_EQ(with_array.enabled, true);

  // UserInfo may also be a single object at the top level, with numOfFingerPrint as the count.
  // Values of the wrong type, such as "1" for a count or 5 for a name, are left unset without
  // rejecting the user.
  auto old_key = device_user_from_reply(R"({"UserInfo":{"numOfFingerPrint":2,"numOfFace":"1","name":5}})");
  EXPECT_TRUE(old_key.found);
  EXPECT_EQ(old_key.fingerprint_count, 2);
  EXPECT_FALSE(old_key.face_count.has_value());
  EXPECT_FALSE(old_key.name.has_value());

  // A match count of 1 is enough for found, even with no user details; the optional fields then
  // stay empty.
  auto matched_only = device_user_from_reply(R"({"UserInfoSearch":{"numOfMatches":1}})");
  EXPECT_TRUE(matched_only.found);
  EXPECT_FALSE(matched_only.name || matched_only.face_count || matched_only.fingerprint_count || matched_only.enabled);

  EXPECT_FALSE(device_user_from_reply(R"({"UserInfoSearch":{"numOfMatches":0}})").found);
  // A reply that is not JSON means not found; the parse error does not reach the caller.
  EXPECT_FALSE(device_user_from_reply("<html>not json</html>").found);
  EXPECT_FALSE(device_user_from_reply(R"({"UserInfoSearch":{"numOfMatches":0,"UserInfo":[]}})").found);
}

struct ScreenNameCase {
  std::string name;
  std::string word;
  std::string expected;
};

// An old word in front is replaced, not doubled, and a blank name becomes "Member". The limit
// includes the word and its blank: "Check-out " takes 10 of 32 and leaves 22, "Check-in " takes 9
// and leaves 23.
TEST(ScreenNameTest, WordBlankAndNameCutTo32Characters) {
  const std::string forty(40, 'a');
  const std::vector<ScreenNameCase> cases = {
      {"Check-in Ana", "Check-out", "Check-out Ana"},
      {"  Check-out Ana  ", "Check-in", "Check-in Ana"},
      {"", "Check-in", "Check-in Member"},
      {"   ", "Check-out", "Check-out Member"},
      {forty, "Check-out", "Check-out " + std::string(22, 'a')},
      {forty, "Check-in", "Check-in " + std::string(23, 'a')},
      // Multibyte names: cut by characters, never inside one.
      {"Ølga Åsa Ærøskøbing-Sønderborg Øst", "Check-in", "Check-in Ølga Åsa Ærøskøbing-Søn"},
      {"山田太郎山田太郎山田太郎山田太郎山田太郎山田太郎", "Check-out", "Check-out 山田太郎山田太郎山田太郎山田太郎山田太郎山田"},
      {"Zoë 😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "Check-in", "Check-in Zoë 😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_name(c.name, c.word), c.expected) << c.name;
}

// The broken bytes follow 30 letters, and the cut after 23 letters removes them along with the
// last seven.
TEST(ScreenNameTest, InvalidBytesCountAsOneCharacterEach) {
  const std::string name = std::string(30, 'b') + "\xE3\x81";  // a cut-off sequence at the end
  const std::string shown = screen_name(name, "Check-in");
  EXPECT_EQ(shown, "Check-in " + std::string(23, 'b'));
}

}  // namespace
}  // namespace palvex::hikvision
