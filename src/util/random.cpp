/*
 * Reads bytes from getrandom and shapes sixteen of them into a UUID; a failed read passes through
 * both functions as an AppError.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace palvex::util {

Result<std::vector<uint8_t>> random_bytes(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    // May give fewer bytes than asked, so the loop goes on from what is filled.
    const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return new_app_error("The system's random source could not be read.", std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

Result<std::string> new_uuid_v4() {
  PV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, random_bytes(16));
  // Keeps the random low half: 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace palvex::util
