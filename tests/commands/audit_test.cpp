/*
 * Writes audit rows through write_audit and reads them back through list_audit and
 * audit_rows_json, checking order, nulls, the row limit and the errors. The fixture places one
 * account and one session in the shared desk state first, because the list is answered only for a
 * token that has a session there. Writes go in over a locked connection, while the list is handed
 * the whole state and the token.
 */
#include "commands/audit.h"

#include <gtest/gtest.h>

#include "auth/sessions.h"
#include "fakes/command_desk.h"
#include "util/time.h"

namespace palvex::commands {
namespace {

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_id_ = desk_.add_user("frontdesk", "password-1");
    // The session goes straight into the map without a login call, so the audit table is still
    // empty when a test starts counting rows.
    auth::Session session;
    session.token = "audit-token";
    session.user_id = user_id_;
    session.last_activity = auth::session_now();
    desk_.state()->sessions.lock()->emplace(session.token, session);
  }

  // The connection lock lives only as long as this helper, so a list_audit call that follows a
  // write starts with the connection free.
  Status write(std::optional<int64_t> user, std::string_view action, std::optional<std::string> entity_id,
               std::optional<std::string> metadata) {
    auto conn = desk_.state()->db_conn.lock();
    return write_audit(*conn, user, action, "app_user", entity_id, metadata);
  }

  fakes::CommandDesk desk_;
  int64_t user_id_ = 0;
};

TEST_F(AuditTest, RowsCarryTheirColumnsAndNullsAndListNewestFirst) {
  ASSERT_TRUE(write(std::nullopt, "login_failed", std::nullopt, R"({"reason":"unknown_user"})").ok());
  ASSERT_TRUE(write(user_id_, "login", std::to_string(user_id_), std::nullopt).ok());
  auto rows = list_audit(*desk_.state(), "audit-token");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  const AuditRow& newest = (*rows)[0];
  EXPECT_EQ(newest.action, "login");
  EXPECT_EQ(newest.username, std::optional<std::string>("frontdesk"));
  EXPECT_EQ(newest.entity_id, std::optional<std::string>(std::to_string(user_id_)));
  EXPECT_EQ(newest.metadata_json, std::nullopt);
  const AuditRow& failed = (*rows)[1];
  EXPECT_EQ(failed.username, std::nullopt);
  EXPECT_EQ(failed.entity_id, std::nullopt);
  EXPECT_EQ(failed.entity_type, std::optional<std::string>("app_user"));
  // The metadata reaches the page as text, not as an object.
  auto json = audit_rows_json(*rows);
  ASSERT_TRUE(json[1]["metadata_json"].is_string());
  EXPECT_EQ(json[1]["metadata_json"], R"({"reason":"unknown_user"})");
  std::vector<std::string> keys;
  // The comparison depends on order: the page gets the columns in this sequence, not sorted by
  // name.
  for (auto& item : json[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "action", "entity_type", "entity_id", "metadata_json",
                                            "created_at"}));
  // Stamped with the local RFC 3339 time.
  EXPECT_TRUE(util::parse_timestamp(newest.created_at).has_value()) << newest.created_at;
}

TEST_F(AuditTest, ListShowsTheNewest300AndNamesOfRemovedAccountsAsNull) {
  // All 301 rows share one created_at, so the time alone cannot order them. The ids 1 to 301
  // decide, and the limit of 300 drops only id 1.
  desk_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 301) "
      "INSERT INTO audit_logs(app_user_id, action, entity_type, created_at) "
      "SELECT 999, 'login', 'app_user', '2026-01-01T00:00:00+00:00' FROM n");
  auto rows = list_audit(*desk_.state(), "audit-token");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 300u);
  EXPECT_EQ(rows->front().id, 301);
  EXPECT_EQ(rows->back().id, 2);
  EXPECT_EQ(rows->front().username, std::nullopt);  // account 999 does not exist
}

TEST_F(AuditTest, ListNeedsASession) {
  auto rows = list_audit(*desk_.state(), "");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message, auth::kSignInText);
}

TEST_F(AuditTest, DatabaseFailuresAreDbErrors) {
  desk_.exec("DROP TABLE audit_logs");
  Status written = write(user_id_, "login", std::nullopt, std::nullopt);
  ASSERT_FALSE(written.ok());
  // The expected error is built from the detail that came back, so everything but the database's
  // own wording is compared.
  EXPECT_EQ(written.error(), db::db_error(written.error().detail));
  EXPECT_FALSE(list_audit(*desk_.state(), "audit-token").ok());
}

}  // namespace
}  // namespace palvex::commands
