// Whether a URL's host names this machine, the one place plain http is
// allowed for the services.
#pragma once

#include <string_view>

namespace palvex::util {

// True for "localhost" (ASCII case ignored), an IPv4 address in
// 127.0.0.0/8 written as a dotted quad, and the IPv6 loopback address, in
// brackets as URLs write it or bare.
bool is_loopback_host(std::string_view host);

}  // namespace palvex::util
