// Day filters written as ranges on the time column select exactly the rows
// that comparing the first ten characters would.
#include "db/conditions.h"

#include <gtest/gtest.h>

#include <vector>

namespace palvex::db {
namespace {

TEST(DayRange, SelectsWhatTheFirstTenCharactersWouldSelect) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec_script("CREATE TABLE t(id INTEGER PRIMARY KEY, at TEXT NOT NULL); CREATE INDEX t_at ON t(at)")
                  .ok());
  // These sit at the edges of a range made from a prefix: texts shorter than ten characters, a
  // two-byte character straight after the day, and the byte 0x7f, which sorts after every
  // printable ASCII character.
  const std::vector<std::string> stored = {
      "2026-03-14T09:00:00+02:00", "2026-03-14", "2026-03-1", "2026-03-15T00:00:00+02:00", "2026-03-13T23:59:59Z",
      "2026-03-14 08:00:00", "2026-03-14\xc3\xa9", "", "2026-03-14T", "2026-03", "\xc3\xa9\xc3\xa9", "2026-12-31T23:00",
      "2027", "2026-03-14\x7f"};
  for (const std::string& text : stored) ASSERT_TRUE(conn->execute("INSERT INTO t(at) VALUES (?1)", text).ok());
  const std::vector<std::string> days = {"",           "2026-03-14", "2026-03-1", "2026-03", "2026-03-14T",
                                         "2026-03-14T09:00", "2026-03-13", "2026-03-14\xc3\xa9", "\xc3\xa9", "9",
                                         "2026-03-14\x7f", "2026-03-14\x7f\x7f"};
  auto ids = [&](const std::string& sql, auto bind) {
    std::vector<int64_t> out;
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    // The two queries take different parameters, so each caller binds its own: the range binds
    // what it collected, the reference binds from and to.
    bind(*stmt);
    while (stmt->step().value_or(false)) out.push_back(stmt->column_int64(0));
    return out;
  };
  for (const std::string& from : days) {
    for (const std::string& to : days) {
      Conditions range;
      range.add_day_from("at", from);
      range.add_day_to("at", to);
      const std::vector<int64_t> got =
          ids("SELECT id FROM t" + range.where() + " ORDER BY id", [&](Statement& s) { (void)range.bind(s); });
      // substr counts characters, not bytes, so a day followed by a two-byte character is cut to
      // the bare day. An empty bound switches its side off. A bound longer than ten characters
      // sorts after its own day: '2026-03-14T09:00' as from leaves out all of that day, as to it
      // takes all of it in.
      const std::vector<int64_t> want = ids(
          "SELECT id FROM t WHERE (?1 = '' OR substr(at, 1, 10) >= ?1) AND (?2 = '' OR substr(at, 1, 10) <= ?2) "
          "ORDER BY id",
          [&](Statement& s) { (void)s.bind_all(from, to); });
      EXPECT_EQ(got, want) << "from '" << from << "' to '" << to << "'";
    }
  }
}

TEST(DayRange, UsesTheIndexOfTheColumn) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn->exec_script("CREATE TABLE t(id INTEGER PRIMARY KEY, at TEXT NOT NULL); CREATE INDEX t_at ON t(at)")
                  .ok());
  Conditions range;
  range.add_day_from("at", "2026-03-14");
  range.add_day_to("at", "2026-03-14");
  auto plan = conn->prepare("EXPLAIN QUERY PLAN SELECT id FROM t" + range.where());
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(range.bind(*plan).ok());
  // Column 3 of the plan rows holds the readable description.
  std::string detail;
  while (plan->step().value_or(false)) detail += plan->column_text(3);
  // Both sides must narrow the index search; a function around the column would prevent that. The
  // index is covering because id is the rowid, which SQLite keeps in every index entry.
  EXPECT_NE(detail.find("USING COVERING INDEX t_at (at>? AND at<?)"), std::string::npos) << detail;
}

TEST(PrefixUpperBound, IsTheFirstTextAfterThePrefix) {
  EXPECT_EQ(prefix_upper_bound("2026-03-14"), "2026-03-15");
  // 0xff has no next byte, so it is dropped and the byte before it goes up, from '1' to '2'.
  EXPECT_EQ(prefix_upper_bound("2026-03-1\xff"), "2026-03-2");
  // With no byte that can be raised there is no upper bound, and the same holds for the empty
  // prefix.
  EXPECT_EQ(prefix_upper_bound("\xff\xff"), std::nullopt);
  EXPECT_EQ(prefix_upper_bound(""), std::nullopt);
}

}  // namespace
}  // namespace palvex::db
