#include "db/conditions.h"

#include "util/utf8.h"

namespace palvex::db {
namespace {

constexpr size_t kDayChars = 10;

}  // namespace

void Conditions::add(std::string_view fragment, std::vector<SqlValue> values) {
  fragments_.emplace_back(fragment);
  for (SqlValue& value : values) values_.push_back(std::move(value));
}

// Let d be the filter day and s a stored time. When d has at most ten
// characters, substr(s, 1, 10) >= d exactly when s >= d. A longer d cannot
// be matched by the range alone, so the day comparison itself is kept too
// (the range still narrows the rows it is applied to).
void Conditions::add_day_from(std::string_view column, std::string_view day) {
  if (day.empty()) return;
  const std::string col(column);
  add(col + " >= ?", {std::string(day)});
  if (util::character_count(day) > kDayChars) add("substr(" + col + ", 1, 10) >= ?", {std::string(day)});
}

// substr(s, 1, 10) <= d: for d shorter than ten characters exactly s <= d;
// for d of ten characters exactly s < (the first text after every text that
// starts with d); a longer d is bounded by its first ten characters and
// keeps the day comparison.
void Conditions::add_day_to(std::string_view column, std::string_view day) {
  if (day.empty()) return;
  const std::string col(column);
  const size_t chars = util::character_count(day);
  if (chars < kDayChars) {
    add(col + " <= ?", {std::string(day)});
    return;
  }
  if (auto bound = prefix_upper_bound(util::first_characters(day, kDayChars))) add(col + " < ?", {std::move(*bound)});
  if (chars > kDayChars) add("substr(" + col + ", 1, 10) <= ?", {std::string(day)});
}

std::string Conditions::where() const {
  if (fragments_.empty()) return {};
  std::string out = " WHERE " + fragments_.front();
  for (size_t i = 1; i < fragments_.size(); ++i) out += " AND " + fragments_[i];
  return out;
}

std::string Conditions::and_more() const {
  std::string out;
  for (const std::string& fragment : fragments_) out += " AND " + fragment;
  return out;
}

Result<int> Conditions::bind(Statement& stmt, int first) const {
  int index = first;
  for (const SqlValue& value : values_) {
    PV_RETURN_IF_ERROR(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    ++index;
  }
  return index;
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

}  // namespace palvex::db
