// What a terminal address may be: an IPv4 literal, an IPv6 literal or a host
// name, so that no character of it can move a request to another host, path
// or query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palvex::hikvision {

// The address as it goes into a URL's authority: an IPv4 literal or host
// name as given, an IPv6 literal in brackets (given with or without them).
// None for anything else: user info, ports, paths, queries, zone ids, blanks,
// or labels a host name cannot have.
std::optional<std::string> url_host_of_address(std::string_view address);

}  // namespace palvex::hikvision
