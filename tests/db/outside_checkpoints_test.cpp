// Long work's checkpoints outside the lock: while they run the connection's
// own commits leave the WAL alone, the WAL still reaches the database file
// (once it holds 10,000 pages, or when the work ends),
// and afterwards the connection checkpoints by itself again (a connection
// left without checkpoints grows its WAL without end).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.h"
#include "db/outside_checkpoints.h"
#include "support/test_support.h"

namespace palvex::db {
namespace {

int64_t pragma(Guarded<Connection>& guarded, const char* sql) {
  auto conn = guarded.lock();
  return conn->query_int64(sql).value_or(-1);
}

TEST(OutsideCheckpoints, CopyTheWalOutsideTheCommitsAndGiveTheCommitsTheirsBack) {
  palvex::testing::TempDir dir;
  const std::filesystem::path db_file = dir.path() / "palvex-system.db";
  Guarded<Connection> guarded;
  {
    auto opened = open_database(db_file);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->exec_script("CREATE TABLE t(x BLOB);").ok());
    *guarded.lock() = std::move(*opened);
  }
  ASSERT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 1000);
  {
    OutsideCheckpoints checkpoints(guarded);
    EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 0);
    const auto insert_pages = [&](int pages) {
      auto conn = guarded.lock();
      return conn->exec_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(pages) + ") INSERT INTO t SELECT randomblob(4000) FROM n;");
    };
    // About 1,500 pages in one commit: past the commits' own threshold, yet
    // the database file does not grow, and run() lets the WAL grow further.
    ASSERT_TRUE(insert_pages(1'500).ok());
    EXPECT_LT(std::filesystem::file_size(db_file), 1'000'000u);
    checkpoints.run();
    EXPECT_LT(std::filesystem::file_size(db_file), 1'000'000u);
    // Past 10,000 pages run() copies them.
    ASSERT_TRUE(insert_pages(9'000).ok());
    EXPECT_LT(std::filesystem::file_size(db_file), 1'000'000u);
    checkpoints.run();
    EXPECT_GT(std::filesystem::file_size(db_file), 40'000'000u);
  }
  EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 1000);
}

// Two pieces of long work that overlap (a purge beside a member download):
// the one that ends first leaves the other's commits without checkpoints;
// only the last one gives them back.
TEST(OutsideCheckpoints, OverlappingWorkGivesThemBackOnlyWhenTheLastEnds) {
  palvex::testing::TempDir dir;
  Guarded<Connection> guarded;
  {
    auto opened = open_database(dir.path() / "palvex-system.db");
    ASSERT_TRUE(opened.ok());
    *guarded.lock() = std::move(*opened);
  }
  auto first = std::make_unique<OutsideCheckpoints>(guarded);
  {
    OutsideCheckpoints second(guarded);
    EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 0);
  }
  EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 0);
  first.reset();
  EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 1000);
  {
    OutsideCheckpoints again(guarded);
    EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 0);
  }
  EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), 1000);
}

TEST(OutsideCheckpoints, LeaveADatabaseWithoutAFileAsItIs) {
  Guarded<Connection> guarded;
  {
    auto opened = Connection::open_in_memory();
    ASSERT_TRUE(opened.ok());
    *guarded.lock() = std::move(*opened);
  }
  const int64_t before = pragma(guarded, "PRAGMA wal_autocheckpoint");
  {
    OutsideCheckpoints checkpoints(guarded);
    checkpoints.run();
    EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), before);
  }
  EXPECT_EQ(pragma(guarded, "PRAGMA wal_autocheckpoint"), before);
}

}  // namespace
}  // namespace palvex::db
