/*
 * Builds AppError values and joins their texts for logging.
 */
#include "util/result.h"

namespace palvex {

AppError new_app_error(std::string_view message, std::string_view detail) {
  return AppError{std::string(message), std::string(detail)};
}

AppError app_error_with_detail(std::string_view message, std::string&& detail) {
  return AppError{std::string(message), std::move(detail)};
}

std::string error_text(const AppError& error) {
  // "Save failed" with detail "disk full" gives "Save failed: disk full".
  return error.detail.empty() ? error.message : error.message + ": " + error.detail;
}

}  // namespace palvex
