// The shared error value and the value-or-error result that every fallible
// function returns. Nothing is thrown across a module boundary: a failure
// travels as an AppError inside a Result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace palvex {

// A failure: a short sentence for the person at the desk and, separately,
// the technical cause (may be empty). There is no code and no kind; callers
// that must tell failures apart look at the texts.
struct AppError {
  std::string message;
  std::string detail;

  bool operator==(const AppError&) const = default;
};

// Copies both texts; an empty detail stays empty.
AppError new_app_error(std::string_view message, std::string_view detail = {});
// Takes over the detail text without copying it.
AppError app_error_with_detail(std::string_view message, std::string&& detail);

// The text of a failure for a log field: its message and, when it has one,
// its technical detail after ": ".
std::string error_text(const AppError& error);

// Either a T or an AppError. Modelled on absl::StatusOr.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(value) {}
  Result(T&& value) : v_(std::move(value)) {}
  Result(const AppError& error) : v_(error) {}
  Result(AppError&& error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, AppError> v_;
};

// Success with no value, or an AppError.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const AppError& error) : error_(error) {}
  Result(AppError&& error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const AppError& error() const& { return *error_; }
  AppError&& error() && { return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

using Status = Result<void>;
inline Status ok_status() { return {}; }

}  // namespace palvex

#define PV_CONCAT_INNER_(a, b) a##b
#define PV_CONCAT_(a, b) PV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define PV_RETURN_IF_ERROR(expr)                             \
  do {                                                       \
    auto pv_status_ = (expr);                                \
    if (!pv_status_.ok()) return std::move(pv_status_).error(); \
  } while (0)

// `PV_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define PV_ASSIGN_OR_RETURN(lhs, expr) \
  PV_ASSIGN_OR_RETURN_IMPL_(PV_CONCAT_(pv_result_, __LINE__), lhs, expr)
#define PV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
