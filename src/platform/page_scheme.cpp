#include "platform/page_scheme.h"

#include <libsoup/soup.h>

namespace palvex::platform {

namespace {

constexpr std::string_view kIndexPath = "/index.html";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const std::string& type, const std::string* policy, const HeaderList& extra = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_reply(WebKitURISchemeRequest* request, PageReply reply) {
  auto* body = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  std::string type = reply.content_type.empty() ? "text/plain; charset=utf-8" : reply.content_type;
  finish(request, stream, length, reply.status, type, nullptr, reply.headers);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* server = static_cast<const PageServer*>(user_data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path && *raw_path ? raw_path : "/";
  for (const auto& [prefix, route] : server->routes) {
    if (path.substr(0, prefix.size()) == prefix) {
      PageRequest asked{path, webkit_uri_scheme_request_get_web_view(request), {}};
      SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
      const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
      if (origin) asked.origin = origin;
      PageReply reply;
      try {
        reply = route(asked);
      } catch (...) {
        reply = PageReply{500, "", "route failed", {}};
      }
      finish_reply(request, std::move(reply));
      return;
    }
  }
  const UiAsset* asset = find_ui_asset(server->assets ? *server->assets : ui_assets(), path);
  if (!asset) {
    finish_reply(request, PageReply{404, "", "not found", {}});
    return;
  }
  GInputStream* stored = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  GInputStream* stream = stored;
  if (asset->gzip) {
    GZlibDecompressor* inflate = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    stream = g_converter_input_stream_new(stored, G_CONVERTER(inflate));
    g_object_unref(inflate);
    g_object_unref(stored);
  }
  const bool index = std::string_view(asset->path) == kIndexPath;
  finish(request, stream, static_cast<gint64>(asset->served_size), 200, content_type_for(asset->path),
         index ? &server->index_policy : nullptr);
  g_object_unref(stream);
}

}  // namespace

// The result points into the given vector and is valid only while that vector is unchanged. The
// match is exact and case-sensitive.
const UiAsset* find_ui_asset(const std::vector<UiAsset>& assets, std::string_view path) {
  if (path.empty() || path == "/") path = kIndexPath;
  for (const UiAsset& asset : assets) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  // The dot is part of each suffix, so "/app.mjs" does not match ".js" (its last three characters
  // are "mjs") and goes on to ".mjs". Upper-case extensions get the fallback type.
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with(path, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* context, PageServer server) {
  // The registration owns this copy and deletes it through the callback. The assets pointer inside
  // is only borrowed.
  auto* data = new PageServer(std::move(server));
  webkit_web_context_register_uri_scheme(
      context, kPageScheme, serve, data, [](gpointer p) { delete static_cast<PageServer*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace palvex::platform
