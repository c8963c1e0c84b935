// Which peer addresses are saved terminals, known without the database: the
// listener checks every connection against it the moment it is accepted, so
// that hosts that are not terminals never take the capacity kept for them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::hikvision {

// An address in one comparable form: IPv6, with IPv4 as its IPv4-mapped form.
using PeerKey = std::array<unsigned char, 16>;

struct Peer {
  PeerKey key{};
  std::string text;  // dotted IPv4 (also for a mapped address) or IPv6 text
};

// The peer of an accepted connection; none for another family.
std::optional<Peer> peer_of(const sockaddr_storage& address);

// The addresses of one terminal's stored `ip_address`: an IPv4 or IPv6
// literal (brackets and a zone allowed), else a host name as the system
// resolves it now (may block; empty when it does not resolve).
std::vector<PeerKey> resolve_terminal_address(const std::string& stored);

class TerminalAddresses {
 public:
  // Resolves every (id, stored address) pair of the active terminals.
  static TerminalAddresses resolve(const std::vector<std::pair<int64_t, std::string>>& terminals);

  // The lowest terminal id at `key`, if any.
  std::optional<int64_t> find(const PeerKey& key) const;

 private:
  std::map<PeerKey, int64_t> ids_;
};

// (id, ip_address) of every active terminal. The caller holds the lock.
Result<std::vector<std::pair<int64_t, std::string>>> active_terminal_addresses(db::Connection& conn);

}  // namespace palvex::hikvision
