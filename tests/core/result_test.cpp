/*
 * Checks that an error passes unchanged through nested Result calls, then that a connection binds
 * values and reports SQLite's own text on failure.
 */
#include <gtest/gtest.h>

#include "db/connection.h"
#include "util/result.h"

namespace palvex {
namespace {

Result<int> half(int n) {
  if (n % 2) return new_app_error("Odd number.", std::to_string(n));
  return n / 2;
}

Result<int> quarter(int n) {
  // For 8, h is 4 and the result 2. For 6, h is 3, so the error with detail "3" comes from the
  // second call.
  PV_ASSIGN_OR_RETURN(int h, half(n));
  return half(h);
}

TEST(ResultTest, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  Result<int> failed = quarter(6);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (AppError{"Odd number.", "3"}));
}

TEST(DbConnectionTest, BindsValuesAndReportsLibraryText) {
  auto conn = db::Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec_script("CREATE TABLE t(a INTEGER, b TEXT)").ok());
  // Bound as a parameter, the text is stored as data: the quote ends nothing, and table t is still
  // there for the count below.
  ASSERT_TRUE(conn->execute("INSERT INTO t(a, b) VALUES (?1, ?2)", int64_t{7}, std::string("x'); DROP TABLE t;--")).ok());
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM t WHERE b LIKE 'x%'"), 1);
  Result<int64_t> missing = conn->query_int64("SELECT a FROM t WHERE a = ?1", int64_t{8});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "The local database could not complete that request.");
  EXPECT_EQ(missing.error().detail, db::kNoRowsText);
  Status bad = conn->execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().detail.find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace palvex
