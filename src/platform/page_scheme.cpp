#include "platform/page_scheme.h"

#include <libsoup/soup.h>

#include "platform/window.h"

namespace palvex::platform {

namespace {

struct SchemeData {
  std::string csp;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "/";
  const UiAsset* asset = find_ui_asset(path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  std::string type = content_type_for(asset->path);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (std::string_view(asset->path) == "/index.html") {
    soup_message_headers_append(headers, "Content-Security-Policy", data->csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

const UiAsset* find_ui_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const UiAsset& asset : ui_assets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".json", "application/json"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with(path, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* context, const std::string& csp) {
  auto* data = new SchemeData{csp};
  webkit_web_context_register_uri_scheme(
      context, kPageScheme, serve, data, [](gpointer p) { delete static_cast<SchemeData*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kPageScheme);
}

}  // namespace palvex::platform
