/*
 * Runs the secrets table functions against an in-memory database with the real migrations applied.
 * Values go in through save_secret and come back through read_secret, while direct SQL looks at
 * what is really stored. Each test gets a fresh connection and the same fixed key.
 */
#include "secure_storage/secrets_table.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "secure_storage/sealed_secret.h"
#include "util/time.h"

namespace palvex::secure_storage {
namespace {

class SecretsTable : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so no test works on a
  // half-prepared database.
  void SetUp() override {
    auto opened = db::Connection::open_in_memory();
    ASSERT_TRUE(opened.ok());
    conn = std::move(opened).value();
    ASSERT_TRUE(db::run_migrations(conn).ok());
    key.fill(3);
  }

  std::string stored_ciphertext(std::string_view name) {
    auto stmt = conn.prepare("SELECT ciphertext FROM secrets WHERE key = ?1");
    // The steps run left to right and stop at the first failure. A missing row makes step() give
    // false and fails the check too.
    EXPECT_TRUE(stmt.ok() && stmt->bind_all(name).ok() && stmt->step().value_or(false));
    return stmt->column_text(0);
  }

  db::Connection conn;
  DataKey key{};
};

TEST_F(SecretsTable, SavedValueIsTrimmedSealedAndReadBack) {
  ASSERT_TRUE(save_secret(conn, key, "cloud_token", "  abc-token \n").ok());
  EXPECT_EQ(read_secret(conn, key, "cloud_token").value(), std::optional<std::string>("abc-token"));
  EXPECT_TRUE(secret_exists(conn, "cloud_token").value());

  const std::string sealed = stored_ciphertext("cloud_token");
  EXPECT_EQ(sealed.rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed.find("abc-token"), std::string::npos);
  auto stamp = conn.prepare("SELECT updated_at FROM secrets WHERE key = 'cloud_token'");
  ASSERT_TRUE(stamp.ok() && stamp->step().value_or(false));
  EXPECT_TRUE(util::parse_timestamp(stamp->column_text(0)).has_value());

  // Saving again replaces the row.
  ASSERT_TRUE(save_secret(conn, key, "cloud_token", "second").ok());
  EXPECT_EQ(read_secret(conn, key, "cloud_token").value(), std::optional<std::string>("second"));
  // One row after two saves shows that the second replaced the first instead of adding to it.
  EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM secrets").value(), 1);
}

TEST_F(SecretsTable, BlankValueDeletesTheRow) {
  ASSERT_TRUE(save_secret(conn, key, "palvex_token", "tok").ok());
  // Blank is judged after trimming: space, tab, space leaves nothing, so the row is removed and no
  // empty secret is sealed.
  ASSERT_TRUE(save_secret(conn, key, "palvex_token", " \t ").ok());
  EXPECT_FALSE(secret_exists(conn, "palvex_token").value());
  EXPECT_EQ(read_secret(conn, key, "palvex_token").value(), std::nullopt);
}

TEST_F(SecretsTable, RowSealedUnderAnotherKeyCannotBeUnlocked) {
  ASSERT_TRUE(save_secret(conn, key, "cloud_token", "tok").ok());
  DataKey other{};
  other.fill(4);
  auto read = read_secret(conn, other, "cloud_token");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, kSecretLocked);
  // The row still exists; only its key is gone.
  EXPECT_TRUE(secret_exists(conn, "cloud_token").value());
}

TEST_F(SecretsTable, DatabaseFailuresAreDbErrors) {
  ASSERT_TRUE(conn.exec_script("DROP TABLE secrets").ok());
  auto read = read_secret(conn, key, "cloud_token");
  ASSERT_FALSE(read.ok());
  // Rebuilds the error from its own detail, so everything except the detail must match what
  // db_error produces.
  EXPECT_EQ(read.error(), db::db_error(read.error().detail));
  EXPECT_FALSE(save_secret(conn, key, "cloud_token", "tok").ok());
  EXPECT_FALSE(secret_exists(conn, "cloud_token").ok());
}

}  // namespace
}  // namespace palvex::secure_storage
