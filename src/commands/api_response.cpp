#include "commands/api_response.h"

namespace palvex::commands {

ApiResponse ApiResponse::success(ordered_json data) {
  ApiResponse response;
  response.ok = true;
  response.data = std::move(data);
  return response;
}

ApiResponse ApiResponse::failure(const AppError& error) {
  ApiResponse response;
  response.message = error.message;
  if (!error.detail.empty()) response.detail = error.detail;
  return response;
}

ordered_json ApiResponse::to_json() const {
  ordered_json out = ordered_json::object();
  out["ok"] = ok;
  out["data"] = data;
  out["message"] = message ? ordered_json(*message) : ordered_json(nullptr);
  out["detail"] = detail ? ordered_json(*detail) : ordered_json(nullptr);
  return out;
}

std::string ApiResponse::to_text() const {
  // Texts from outside (service errors, stored names) may carry invalid UTF-8;
  // replace it rather than fail the reply.
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string success_envelope_text(std::string_view data_json) {
  std::string out;
  out.reserve(data_json.size() + 48);
  out += kSuccessEnvelopeHead;
  out += data_json;
  out += kSuccessEnvelopeTail;
  return out;
}

}  // namespace palvex::commands
