/*
 * Turns a terminal address into the host part of a URL by trying the allowed forms in turn: IPv4
 * literal, IPv6 literal, host name. The first form that fits decides the result, and text that
 * fits none gives no value.
 */
#include "hikvision/device_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace palvex::hikvision {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 1123 host name: dot-separated labels of letters, digits and inner
// hyphens, 1..63 bytes each, 253 in all.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row, a leading dot or a trailing dot leave an empty label, so "gate..local"
    // and "gate." are both refused.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // All-numeric names are malformed IPv4 literals ("10.0.0", "1.2.3.256").
  size_t last_dot = name.rfind('.');
  std::string_view top = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
  for (char c : top) {
    if (!(c >= '0' && c <= '9')) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> url_host_of_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  // Brackets are taken off only for the IPv6 test and put back on success, so "fe80::2" and
  // "[fe80::2]" both give "[fe80::2]". The host name test below sees the original text, where a
  // bracket fails as a label character.
  std::string inner = text;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return "[" + inner + "]";
  if (is_host_name(text)) return text;
  return std::nullopt;
}

}  // namespace palvex::hikvision
