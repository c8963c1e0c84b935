/*
 * Judges a host by its text and address form alone, without a name lookup.
 */
#include "util/loopback_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "util/text.h"

namespace palvex::util {

bool is_loopback_host(std::string_view host) {
  const std::string lower = ascii_lowercase(host);
  if (lower == "localhost") return true;
  std::string_view bare = lower;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  const std::string text(bare);
  in6_addr address6{};
  if (::inet_pton(AF_INET6, text.c_str(), &address6) == 1) return IN6_IS_ADDR_LOOPBACK(&address6);
  if (bare.size() != lower.size()) return false;  // brackets hold only IPv6
  in_addr address4{};
  return ::inet_pton(AF_INET, text.c_str(), &address4) == 1 && (ntohl(address4.s_addr) >> 24) == 127;
}

}  // namespace palvex::util
