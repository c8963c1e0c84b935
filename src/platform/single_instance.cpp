/*
 * Gives each data folder a lock and a bus name, so that a second start on the same folder can be
 * recognised.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace palvex::platform {

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / kInstanceLockFile;
  // Close-on-exec matters here: a child program that inherited the descriptor would keep the lock
  // after this process ends.
  fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    state_ = State::Acquired;
  } else if (errno == EWOULDBLOCK) {
    state_ = State::HeldElsewhere;
  }
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor drops the lock; the file itself stays for the next start.
  if (fd_ >= 0) close(fd_);
}

std::string instance_application_id(const std::filesystem::path& data_dir) {
  std::string id = PALVEX_APP_IDENTIFIER;
  std::string path = data_dir.lexically_normal().string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  // A bus name element must not start with a digit.
  id += ".d";
  // Eight digest bytes give 16 hex digits; a byte 0x3f adds "3f".
  for (int i = 0; i < 8; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

}  // namespace palvex::platform
