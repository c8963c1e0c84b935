// The reply envelope in which every command answers the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace palvex::commands {

using ordered_json = nlohmann::ordered_json;

// Always written with the four keys ok, data, message, detail in this order.
struct ApiResponse {
  bool ok = false;
  ordered_json data;  // null on failure, never null on success
  std::optional<std::string> message;
  std::optional<std::string> detail;  // null when the error's detail is empty

  static ApiResponse success(ordered_json data);
  static ApiResponse failure(const AppError& error);

  ordered_json to_json() const;
  // Compact JSON text, as handed to the page.
  std::string to_text() const;
};

// An optional text as a JSON string or null.
inline ordered_json nullable_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// {"ok":true,"data":<data_json>,"message":null,"detail":null}
std::string success_envelope_text(std::string_view data_json);
// The success envelope's text around its data.
inline constexpr std::string_view kSuccessEnvelopeHead = "{\"ok\":true,\"data\":";
inline constexpr std::string_view kSuccessEnvelopeTail = ",\"message\":null,\"detail\":null}";

// Turns a body's result into its envelope with the writer of its type.
template <class T, class Writer>
ApiResponse response_from(const Result<T>& result, Writer&& write) {
  if (!result.ok()) return ApiResponse::failure(result.error());
  return ApiResponse::success(write(result.value()));
}

// The envelope's text for a result whose data is already JSON text (written
// directly for large replies); a failure as ApiResponse writes it.
template <class T, class TextWriter>
std::string envelope_text_from(const Result<T>& result, TextWriter&& write_text) {
  if (!result.ok()) return ApiResponse::failure(result.error()).to_text();
  return success_envelope_text(write_text(result.value()));
}

// The envelope's text for data that `append_data` (std::string& -> Status)
// writes into it in place, so that a reply of megabytes is never copied; a
// failure as ApiResponse writes it.
template <class Appender>
std::string envelope_text_appending(Appender&& append_data) {
  std::string out(kSuccessEnvelopeHead);
  Status status = append_data(out);
  if (!status.ok()) return ApiResponse::failure(status.error()).to_text();
  out += kSuccessEnvelopeTail;
  return out;
}
}  // namespace palvex::commands
