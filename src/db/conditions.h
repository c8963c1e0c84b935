// The WHERE part of a filtered list query, put together from fixed SQL
// fragments that the code chooses; every value from outside travels as a
// bound parameter (anonymous '?', numbered in the order added), so no text
// from the page ever becomes SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::db {

using SqlValue = std::variant<int64_t, std::string>;

class Conditions {
 public:
  // `fragment` holds one '?' for each of `values`, in order.
  void add(std::string_view fragment, std::vector<SqlValue> values = {});

  // A stored time's day is its first ten characters. These keep the rows
  // whose day compares at or after (at or before) `day` as text, written as
  // a range on `column` itself so that an index on the column serves it; the
  // results equal those of comparing substr(column, 1, 10). An empty `day`
  // adds nothing.
  void add_day_from(std::string_view column, std::string_view day);
  void add_day_to(std::string_view column, std::string_view day);

  // " WHERE a AND b ..." or "" when nothing was added.
  std::string where() const;
  // " AND a AND b ..." or "", to follow conditions of the statement's own.
  std::string and_more() const;
  // Binds the values from parameter `first` on; gives the next free index.
  Result<int> bind(Statement& stmt, int first = 1) const;

 private:
  std::vector<std::string> fragments_;
  std::vector<SqlValue> values_;
};

// The least text that is greater than every text starting with `prefix`
// (its last byte below 0xFF incremented, what follows dropped); none when
// no such text exists.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace palvex::db
