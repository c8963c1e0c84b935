#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"

namespace palvex::db {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_in_memory();
    ASSERT_TRUE(opened.ok());
    conn_ = std::move(opened).value();
  }
  Connection conn_;
};

TEST_F(StatementCacheTest, ReusesAnIdleStatementWithBindingsCleared) {
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn_.prepare("SELECT ?1");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all("left over").ok());
    ASSERT_TRUE(stmt->step().value_or(false));
    first = stmt->raw();
  }
  auto again = conn_.prepare("SELECT ?1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->raw(), first);
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_TRUE(again->is_null(0));

  // While one is in use, a second user of the same text gets its own.
  auto second = conn_.prepare("SELECT ?1");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->raw(), again->raw());
}

TEST_F(StatementCacheTest, KeepsSixteenIdleStatements) {
  sqlite3_stmt* oldest = nullptr;
  {
    auto stmt = conn_.prepare("SELECT 0");
    ASSERT_TRUE(stmt.ok());
    oldest = stmt->raw();
  }
  for (int i = 1; i <= 15; ++i) ASSERT_TRUE(conn_.prepare("SELECT " + std::to_string(i)).ok());
  {
    auto stmt = conn_.prepare("SELECT 0");  // still cached: 16 entries
    ASSERT_TRUE(stmt.ok());
    EXPECT_EQ(stmt->raw(), oldest);
  }
  // "SELECT 0" is now the most recent; sixteen newer ones push it out.
  for (int i = 100; i < 116; ++i) ASSERT_TRUE(conn_.prepare("SELECT " + std::to_string(i)).ok());
  int cached = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_.raw(), nullptr); s; s = sqlite3_next_stmt(conn_.raw(), s)) ++cached;
  EXPECT_EQ(cached, 16);
}

TEST_F(StatementCacheTest, StatementMayOutliveItsConnection) {
  auto stmt = conn_.prepare("SELECT 1");
  ASSERT_TRUE(stmt.ok());
  conn_ = Connection();
  // Destroying the statement now must finalise it, not touch the gone cache.
}

TEST_F(StatementCacheTest, EmptyTextIsAnError) { EXPECT_FALSE(conn_.prepare("  -- nothing").ok()); }

}  // namespace
}  // namespace palvex::db
