/*
 * Checks the query helpers on a migrated database and, without one, the choice of the image to
 * display. The helpers keep a value, a NULL, a missing row and a failed statement apart, and the
 * tests provoke each of these. Rows are inserted first, through the fixture's exec, and read back
 * through the same connection.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/store.h"
#include "db_fixture.h"

namespace palvex::db {
namespace {

using Queries = testing::MigratedDatabase;

TEST_F(Queries, OneValueQueries) {
  exec("INSERT INTO members(palvex_user_id, name, created_at, updated_at) VALUES (1, 'Ada', 'x', 'x'), "
       "(2, NULL, 'x', 'x')");
  EXPECT_EQ(query_text(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 1).value_or("?"), "Ada");
  // A NULL is an error for query_text, while query_optional_text below succeeds with an empty
  // optional.
  EXPECT_FALSE(query_text(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 2).ok());  // NULL
  auto null_name = query_optional_text(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 2);
  ASSERT_TRUE(null_name.ok());
  EXPECT_FALSE(null_name->has_value());
  EXPECT_EQ(query_integer(conn_, "SELECT palvex_user_id FROM members WHERE name = ?1", "Ada").value_or(-1), 1);
  // SQLite's own conversion would turn the text 'Ada' into 0; the helper reports an error instead.
  EXPECT_FALSE(query_integer(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 1).ok());  // text
  EXPECT_EQ(query_scalar_integer(conn_, "SELECT COUNT(*) FROM members").value_or(-1), 2);

  // A missing row is an error even for the optional helper, since an empty optional already means
  // NULL. is_no_rows tells it from other failures, such as the unknown column below.
  auto none = query_optional_text(conn_, "SELECT name FROM members WHERE palvex_user_id = ?1", 3);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is_no_rows(none.error()));
  EXPECT_FALSE(is_no_rows(query_text(conn_, "SELECT nope FROM members WHERE id = ?1", 1).error()));
}

TEST_F(Queries, ExecuteSqlCountsChangesAndRefusesMisuse) {
  exec("INSERT INTO members(palvex_user_id, created_at, updated_at) VALUES (1, 'x', 'x'), (2, 'x', 'x')");
  auto changed = execute_sql(conn_, "UPDATE members SET name = ?1 WHERE palvex_user_id >= ?2", "Bo", 1);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2);
  // Three kinds of misuse must fail: a value too many, a value too few, and a statement that
  // returns rows.
  EXPECT_FALSE(execute_sql(conn_, "UPDATE members SET name = ?1", "a", "extra").ok());
  EXPECT_FALSE(execute_sql(conn_, "UPDATE members SET name = ?1 WHERE id = ?2", "a").ok());
  EXPECT_FALSE(execute_sql(conn_, "SELECT * FROM members").ok());
}

TEST_F(Queries, LastDirectionToday) {
  // For user 7, rows 3 and 4 are later than the check_out of row 2 but must not count: one was
  // denied access, the other's event type is no direction. Row 5 belongs to the next day and row 6
  // to another user.
  exec(R"(INSERT INTO attendance_events(id, event_uuid, palvex_user_id, event_type, access_result,
            device_event_time, received_at, created_at) VALUES
       (1, 'a', 7, 'check_in',  'allowed', '2026-03-14T08:00:00+01:00', 'x', 'x'),
       (2, 'b', 7, 'check_out', 'allowed', '2026-03-14T09:00:00+01:00', 'x', 'x'),
       (3, 'c', 7, 'check_in',  'denied',  '2026-03-14T10:00:00+01:00', 'x', 'x'),
       (4, 'd', 7, 'denied',    'allowed', '2026-03-14T11:00:00+01:00', 'x', 'x'),
       (5, 'e', 7, 'check_in',  'allowed', '2026-03-15T07:00:00+01:00', 'x', 'x'),
       (6, 'f', 8, 'check_in',  'allowed', '2026-03-14T12:00:00+01:00', 'x', 'x'),
       (7, 'g', 9, 'check_out', 'allowed', '2026-03-14T12:00:00+01:00', 'x', 'x'),
       (8, 'h', 9, 'check_in',  'allowed', '2026-03-14T12:00:00+01:00', 'x', 'x'))");
  auto direction = [&](int64_t user, std::string_view day) {
    auto found = last_direction_today(conn_, user, day);
    EXPECT_TRUE(found.ok());
    // The outer value_or covers a failed query and the inner one a day without events; the EXPECT
    // above keeps the two apart.
    return found.value_or(std::nullopt).value_or("none");
  };
  EXPECT_EQ(direction(7, "2026-03-14"), "check_out");
  EXPECT_EQ(direction(7, "2026-03-15"), "check_in");
  EXPECT_EQ(direction(7, "2026-03-16"), "none");
  EXPECT_EQ(direction(9, "2026-03-14"), "check_in");  // same time: the later row wins
}

TEST(ProfileImage, ChoiceTable) {
  using Opt = std::optional<std::string>;
  // A cached data URI wins, cut off before its |src: mark. Any other cached text is passed over
  // for the plain address, and an empty or absent plain address then gives no image.
  const struct {
    Opt cached;
    Opt plain;
    Opt expected;
  } cases[] = {
      {"data:image/jpeg;base64,AAAA|src:https://img.test/a.jpg", "https://img.test/a.jpg",
       "data:image/jpeg;base64,AAAA"},
      {"data:image/png;base64,BBBB", std::nullopt, "data:image/png;base64,BBBB"},
      {"https://img.test/a.jpg|src:https://img.test/a.jpg", "https://img.test/b.jpg", "https://img.test/b.jpg"},
      {"", "https://img.test/b.jpg", "https://img.test/b.jpg"},
      {std::nullopt, "https://img.test/b.jpg", "https://img.test/b.jpg"},
      {std::nullopt, "", std::nullopt},
      {"garbage", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(profile_image_for_display(c.cached, c.plain), c.expected) << c.cached.value_or("<none>");
}

}  // namespace
}  // namespace palvex::db
