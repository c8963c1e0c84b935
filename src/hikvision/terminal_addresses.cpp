/*
 * Matches the sender of a network connection to a saved terminal. Stored addresses and socket
 * peers are both reduced to one 16-byte key, with IPv4 in its IPv6-mapped form, so the two compare
 * equal whichever family the socket reports. The active terminals are read from the database
 * first, then resolved into a map without it, and peers are looked up there by key.
 */
#include "hikvision/terminal_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace palvex::hikvision {

namespace {

// Bytes 0 to 9 are zero, 10 and 11 are FF, and 12 to 15 hold the address, already in network order
// and so copied unchanged.
PeerKey mapped_v4(const in_addr& address) {
  PeerKey key{};
  key[10] = 0xFF;
  key[11] = 0xFF;
  std::memcpy(key.data() + 12, &address, 4);
  return key;
}

PeerKey v6_key(const in6_addr& address) {
  PeerKey key{};
  std::memcpy(key.data(), &address, 16);
  return key;
}

bool is_mapped_v4(const PeerKey& key) {
  for (int i = 0; i < 10; ++i) {
    if (key[static_cast<std::size_t>(i)] != 0) return false;
  }
  return key[10] == 0xFF && key[11] == 0xFF;
}

std::optional<PeerKey> key_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) return mapped_v4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) return v6_key(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return std::nullopt;
}

}  // namespace

std::optional<Peer> peer_of(const sockaddr_storage& address) {
  std::optional<PeerKey> key = key_of(reinterpret_cast<const sockaddr*>(&address));
  if (!key) return std::nullopt;
  Peer peer{*key, {}};
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = is_mapped_v4(*key);
  // A mapped key is printed from byte 12 as dotted IPv4, so the text is the same from an IPv4 and
  // a dual-stack socket.
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, key->data() + (v4 ? 12 : 0), text, sizeof text)) return std::nullopt;
  peer.text = text;
  return peer;
}

std::vector<PeerKey> resolve_terminal_address(const std::string& stored) {
  std::string host = stored;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return {mapped_v4(v4)};
  in6_addr v6{};
  // inet_pton takes no zone suffix such as %eth0, and the key has no place for one. Without a '%'
  // the whole host is kept.
  const std::string without_zone = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, without_zone.c_str(), &v6) == 1) return {v6_key(v6)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Literal addresses have returned by now, so only names reach this lookup, which can block. A
  // failed one gives an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<PeerKey> keys;
  for (addrinfo* at = found; at; at = at->ai_next) {
    if (std::optional<PeerKey> key = key_of(at->ai_addr)) keys.push_back(*key);
  }
  freeaddrinfo(found);
  return keys;
}

TerminalAddresses TerminalAddresses::resolve(const std::vector<std::pair<int64_t, std::string>>& terminals) {
  TerminalAddresses book;
  for (const auto& [id, stored] : terminals) {
    for (const PeerKey& key : resolve_terminal_address(stored)) {
      auto [at, added] = book.ids_.emplace(key, id);
      // When terminals share an address the lowest id wins, whatever their order: 9 and then 4
      // leaves 4.
      if (!added && id < at->second) at->second = id;
    }
  }
  return book;
}

std::optional<int64_t> TerminalAddresses::find(const PeerKey& key) const {
  auto at = ids_.find(key);
  if (at == ids_.end()) return std::nullopt;
  return at->second;
}

Result<std::vector<std::pair<int64_t, std::string>>> active_terminal_addresses(db::Connection& conn) {
  PV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT id, ip_address FROM devices WHERE is_active = 1 ORDER BY id"));
  std::vector<std::pair<int64_t, std::string>> terminals;
  for (;;) {
    PV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    terminals.emplace_back(stmt.column_int64(0), stmt.column_text(1));
  }
  return terminals;
}

}  // namespace palvex::hikvision
