// Applying member records to the cache: insert and overwrite, deletion
// tombstones, the access decision and the snapshot and photo columns.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "members/desk_fixture.h"
#include "sync/member_download.h"

namespace palvex::sync {
namespace {

// Runs records through the reader and into the database of the desk fixture. Both helpers take the
// connection lock themselves, so tests that lock by hand do so in an inner block that ends before
// the next helper call.
class MemberStore : public testing::DeskFixture {
 protected:
  // A record the reader refuses fails the test here and comes back as an error, so a mistake in
  // the test's JSON is not taken for a database fault.
  Status upsert(const std::string& record_json) {
    auto member = palvex_member_from_json(nlohmann::json::parse(record_json));
    EXPECT_TRUE(member.ok()) << record_json;
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns
    // a value, so this return is what keeps the failed result from being dereferenced.
    if (!member.ok()) return member.error();
    auto conn = state->db_conn.lock();
    return upsert_member(*conn, *member);
  }
  // Gives the first column of the first row as text. A failed statement, no row and a NULL column
  // all come back as nullopt.
  std::optional<std::string> text(const std::string& sql) {
    auto conn = state->db_conn.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt.ok()) return std::nullopt;
    auto has_row = stmt->step();
    if (!has_row.ok() || !*has_row) return std::nullopt;
    return stmt->column_optional_text(0);
  }
};

TEST_F(MemberStore, TheAccessFlagNeedsPermissionAndAnUnblockedStatus) {
  struct Case {
    const char* record;
    int64_t access;
  };
  // Permission has to be given: a missing flag counts as no. A missing status does not block. The
  // status is compared without regard to case or outer blanks, so "  SUSPENDED " blocks although
  // the flag is true. The fifth and sixth rows repeat the decision through the aliases.
  const Case cases[] = {
      {R"({"palvex_user_id":1,"access_allowed":true,"account_status":"active"})", 1},
      {R"({"palvex_user_id":2,"access_allowed":true})", 1},
      {R"({"palvex_user_id":3,"account_status":"active"})", 0},
      {R"({"palvex_user_id":4,"access_allowed":true,"account_status":"  SUSPENDED "})", 0},
      {R"({"palvex_user_id":5,"can_access":true,"status":"banned"})", 0},
      {R"({"palvex_user_id":6,"is_access_allowed":false,"status":"active"})", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(upsert(c.record).ok()) << c.record;
    // The id is read back from the record, so a case states it once and the query cannot drift
    // from it.
    auto id = nlohmann::json::parse(c.record)["palvex_user_id"].get<int64_t>();
    EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = " + std::to_string(id)), c.access)
        << c.record;
  }
}

TEST_F(MemberStore, NamesDefaultOnlyWhenAbsent) {
  ASSERT_TRUE(upsert(R"({"palvex_user_id":7})").ok());
  ASSERT_TRUE(upsert(R"({"palvex_user_id":8,"name":""})").ok());
  // The default name is built from the id. An empty name was sent by the service, so it is stored
  // as it is and not replaced.
  EXPECT_EQ(text("SELECT name FROM members WHERE palvex_user_id = 7"), "Member 7");
  EXPECT_EQ(text("SELECT name FROM members WHERE palvex_user_id = 8"), "");
}

TEST_F(MemberStore, AnUpdateOverwritesEveryColumnButKeepsCreationAndMarksForUpload) {
  ASSERT_TRUE(upsert(R"({"palvex_user_id":1,"name":"Ana","access_allowed":true,
      "membership":{"plan_name":"Gold","end_date":"2026-12-31"}})").ok());
  {
    auto conn = state->db_conn.lock();
    // Plants values that an upsert would not write itself: 'then' shows later whether created_at
    // was left alone, and 'synced' makes the return to 'pending' visible.
    ASSERT_TRUE(conn->execute("UPDATE members SET created_at = 'then', cloud_sync_status = 'synced'").ok());
  }
  // This record has no membership at all. Its columns must become NULL, not keep Gold and the old
  // end date, because the new record replaces the old one as a whole.
  ASSERT_TRUE(upsert(R"({"palvex_user_id":1,"name":"Ana B","access_allowed":true})").ok());
  EXPECT_EQ(text("SELECT name FROM members"), "Ana B");
  EXPECT_EQ(text("SELECT plan_name FROM members"), std::nullopt);
  EXPECT_EQ(text("SELECT valid_until FROM members"), std::nullopt);
  EXPECT_EQ(text("SELECT created_at FROM members"), "then");
  EXPECT_EQ(text("SELECT cloud_sync_status FROM members"), "pending");
}

// A record that comes back unchanged has only its times and upload mark
// written; any one field changed alone, or a tombstone, writes the row.
TEST_F(MemberStore, ARecordBackUnchangedIsMarkedAndOneChangedFieldIsWritten) {
  // Fills each field that a case below changes, so every case differs from the stored row in just
  // that field.
  const nlohmann::json base = nlohmann::json::parse(R"({"palvex_user_id":1,"name":"Ana",
      "profile_image":"https://img.test/a.jpg","account_status":"active","access_allowed":true,
      "updated_at":"2026-03-01T00:00:00Z","membership":{"membership_id":5,"membership_type":"monthly",
      "membership_status":"active","plan_name":"Gold","start_date":"2026-01-01","end_date":"2026-12-31",
      "payment_type":"card","payment_status":"paid"}})");
  // The expected value is text even for numeric columns, because the check reads them through
  // text(): membership id 6 is expected as "6".
  struct Case {
    const char* field;  // a JSON pointer into the record; empty: unchanged
    nlohmann::json value;
    const char* column;
    std::optional<std::string> stored;
  };
  // The first two rows send the record back as it was, and the second shows that the cached photo
  // survives. The suspended status appears twice because it changes two columns: the status itself
  // and the access flag derived from it. The null plan name must be stored as NULL.
  const Case cases[] = {
      {"", nullptr, "name", "Ana"},
      {"", nullptr, "profile_image_cached", "data:image/jpeg;base64,AA==|src:https://img.test/a.jpg"},
      {"/name", "Ana B", "name", "Ana B"},
      {"/profile_image", "https://img.test/b.jpg", "profile_image", "https://img.test/b.jpg"},
      {"/account_status", "suspended", "account_status", "suspended"},
      {"/account_status", "suspended", "access_allowed", "0"},
      {"/access_allowed", false, "access_allowed", "0"},
      {"/updated_at", "2026-03-02T00:00:00Z", "palvex_updated_at", "2026-03-02T00:00:00Z"},
      {"/membership/membership_id", 6, "membership_id", "6"},
      {"/membership/membership_type", "yearly", "membership_type", "yearly"},
      {"/membership/membership_status", "expired", "membership_status", "expired"},
      {"/membership/plan_name", nullptr, "plan_name", std::nullopt},
      {"/membership/start_date", "2026-02-01", "valid_from", "2026-02-01"},
      {"/membership/end_date", "2027-01-31", "valid_until", "2027-01-31"},
      {"/membership/payment_type", "cash", "payment_type", "cash"},
      {"/membership/payment_status", "due", "payment_status", "due"},
  };
  for (const Case& c : cases) {
    // Puts the row back to the base record, since the previous case left its change in it.
    ASSERT_TRUE(upsert(base.dump()).ok());
    // Sets both times and the upload mark to known old values, and plants a cached photo whose
    // source is the current URL. Without this the checks below could not tell a fresh write from
    // the one just made.
    with_db([](db::Connection& conn) {
      return conn
          .execute("UPDATE members SET local_updated_at = 'then', updated_at = 'then', cloud_sync_status = 'synced', "
                   "profile_image_cached = 'data:image/jpeg;base64,AA==|src:' || profile_image")
          .ok();
    });
    nlohmann::json record = base;
    // An empty JSON pointer addresses the whole document, so using it here would replace the
    // record with null; the unchanged cases must skip the assignment.
    if (*c.field != '\0') record[nlohmann::json::json_pointer(c.field)] = c.value;
    ASSERT_TRUE(upsert(record.dump()).ok()) << c.field;
    EXPECT_EQ(text(std::string("SELECT ") + c.column + " FROM members"), c.stored) << c.field;
    // Holds for changed and unchanged records alike: both times move on, the row waits for upload
    // again and it is not deleted. The table has one row, so a count of 1 means all four
    // conditions hold for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE local_updated_at != 'then' AND updated_at != 'then' "
                    "AND cloud_sync_status = 'pending' AND deleted = 0"),
              1)
        << c.field;
  }
  // A tombstone comes back to life with the same record.
  ASSERT_TRUE(upsert(base.dump()).ok());
  // Makes the row a tombstone directly, leaving the other columns equal to the record, so only the
  // deleted and access flags show that the row must be written.
  with_db([](db::Connection& conn) { return conn.execute("UPDATE members SET deleted = 1, access_allowed = 0").ok(); });
  ASSERT_TRUE(upsert(base.dump()).ok());
  // Packs two flags into one number: 1 means not deleted and access restored, while an untouched
  // tombstone would give 10.
  EXPECT_EQ(count("SELECT deleted * 10 + access_allowed FROM members"), 1);
}

TEST_F(MemberStore, DeletionLeavesATombstoneAndALaterRecordRevivesIt) {
  // Deleting a member the cache has never seen still inserts a row, with the default name and the
  // service's time, so the deletion itself is on record.
  ASSERT_TRUE(upsert(R"({"palvex_user_id":40,"sync_action":"delete","updated_at":"2026-03-02T00:00:00Z"})").ok());
  EXPECT_EQ(text("SELECT name FROM members WHERE palvex_user_id = 40"), "Member 40");
  EXPECT_EQ(count("SELECT deleted FROM members WHERE palvex_user_id = 40"), 1);
  EXPECT_EQ(count("SELECT access_allowed FROM members WHERE palvex_user_id = 40"), 0);
  EXPECT_EQ(text("SELECT palvex_updated_at FROM members WHERE palvex_user_id = 40"), "2026-03-02T00:00:00Z");

  ASSERT_TRUE(upsert(R"({"palvex_user_id":41,"name":"Dee","access_allowed":true})").ok());
  // A delete takes no details from its record: the name sent with it must not replace Dee.
  ASSERT_TRUE(upsert(R"({"palvex_user_id":41,"sync_action":"delete","name":"ignored"})").ok());
  EXPECT_EQ(text("SELECT name FROM members WHERE palvex_user_id = 41"), "Dee");
  // Here deleted is the units digit and access the tens digit: 1 is a tombstone without access,
  // and the 10 expected after the revival is a live member with access.
  EXPECT_EQ(count("SELECT deleted + access_allowed * 10 FROM members WHERE palvex_user_id = 41"), 1);

  ASSERT_TRUE(upsert(R"({"palvex_user_id":41,"name":"Dee","access_allowed":true})").ok());
  EXPECT_EQ(count("SELECT deleted + access_allowed * 10 FROM members WHERE palvex_user_id = 41"), 10);

  // Only the exact word deletes.
  for (const char* action : {"Delete", "DELETE"}) {
    // Both spellings use id 42, so the second one meets an existing row; neither the insert nor
    // the update may treat it as a deletion.
    ASSERT_TRUE(upsert(std::string(R"({"palvex_user_id":42,"access_allowed":true,"sync_action":")") + action + "\"}").ok());
    EXPECT_EQ(count("SELECT deleted FROM members WHERE palvex_user_id = 42"), 0) << action;
  }
}

TEST_F(MemberStore, ACachedPhotoGoesWhenItsUrlChangesOrGoes) {
  const std::string keep = "https://img.test/a.jpg";
  // Three members start with the same photo URL, so what happens to each cached copy depends only
  // on the record sent next.
  ASSERT_TRUE(upsert(R"({"palvex_user_id":1,"profile_image":")" + keep + "\"}").ok());
  ASSERT_TRUE(upsert(R"({"palvex_user_id":2,"profile_image":")" + keep + "\"}").ok());
  ASSERT_TRUE(upsert(R"({"palvex_user_id":3,"profile_image":")" + keep + "\"}").ok());
  {
    auto conn = state->db_conn.lock();
    // Plants a copy in the stored form, image data followed by "|src:" and the URL it came from,
    // without any download.
    ASSERT_TRUE(conn->execute("UPDATE members SET profile_image_cached = 'data:image/jpeg;base64,AA==|src:' || profile_image").ok());
  }
  ASSERT_TRUE(upsert(R"({"palvex_user_id":1,"profile_image":")" + keep + "\"}").ok());
  // Only the query part differs, yet it is a different URL, so the copy no longer matches. For
  // member 3 the URL is missing altogether, which clears the copy as well.
  ASSERT_TRUE(upsert(R"({"palvex_user_id":2,"profile_image":"https://img.test/a.jpg?v=2"})").ok());
  ASSERT_TRUE(upsert(R"({"palvex_user_id":3})").ok());
  EXPECT_TRUE(text("SELECT profile_image_cached FROM members WHERE palvex_user_id = 1").has_value());
  EXPECT_EQ(text("SELECT profile_image_cached FROM members WHERE palvex_user_id = 2"), std::nullopt);
  EXPECT_EQ(text("SELECT profile_image_cached FROM members WHERE palvex_user_id = 3"), std::nullopt);
}

TEST_F(MemberStore, QueueingSkipsInactiveTerminalsAndWorksWithoutAny) {
  {
    auto conn = state->db_conn.lock();
    // With no terminal registered there is nothing to address, and that must count as success, not
    // as an error.
    ASSERT_TRUE(queue_member_for_devices(*conn, 5).ok());
  }
  EXPECT_TRUE(queue_rows().empty());
  int64_t active = add_device("front");
  // The second argument registers this terminal as inactive, so it should get no row.
  add_device("spare", false);
  {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(queue_member_for_devices(*conn, 5).ok());
  }
  auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The entity id joins terminal and member as "terminal:member", which keeps entries for the same
  // member on different terminals apart.
  EXPECT_EQ(rows[0].entity_id, std::to_string(active) + ":5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity_type = 'member'"), 1);
}

}  // namespace
}  // namespace palvex::sync
