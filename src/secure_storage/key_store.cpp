#include "secure_storage/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/logging.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace palvex::secure_storage {

namespace {

using logging::kTargetSecureStorage;

constexpr size_t kMaxKeyFileSize = 4096;

std::string key_text(const DataKey& key) { return util::base64_encode(key); }

// The file's text, or none when it is missing, not a regular file, too big
// or unreadable.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info {};
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kMaxKeyFileSize);
  char buffer[512];
  while (usable) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usable = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxKeyFileSize) usable = false;
  }
  ::close(fd);
  if (!usable) return std::nullopt;
  return text;
}

AppError file_error(std::string_view what, int error_number) {
  return new_app_error("The encryption key file could not be written.",
                       std::string(what) + ": " + std::strerror(error_number));
}

DataKey new_random_key() {
  auto bytes = util::random_bytes(DataKey{}.size());
  if (!bytes.ok()) {
    // Without a random source no key can be made, and a predictable one
    // would protect nothing.
    logging::error(kTargetSecureStorage, "could not draw a new encryption key", {{"error", bytes.error().detail}});
    std::abort();
  }
  DataKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The ERROR line for a key file that could not be written, saying where the
// key is kept for now.
void report_unwritten_file(const std::filesystem::path& path, const AppError& error, bool in_keychain) {
  logging::error(kTargetSecureStorage,
                 in_keychain ? "could not write the encryption key file; the key is kept in the operating system keychain only"
                             : "could not write the encryption key file; the key lives only in memory for this run",
                 {{"path", path.string()}, {"error", error.detail}});
}

}  // namespace

std::optional<DataKey> decode_data_key(std::string_view text) {
  auto bytes = util::base64_decode(util::trim_unicode(text));
  if (!bytes || bytes->size() != DataKey{}.size()) return std::nullopt;
  DataKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Status write_key_file(const std::filesystem::path& path, const DataKey& key) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return new_app_error("The encryption key file could not be written.", ec.message());

  // A fresh, exclusively created file of mode 0600 in the same folder, so
  // the rename is atomic and never lands on a link's target.
  std::string temp = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return file_error("create", errno);
  const std::string text = key_text(key);
  size_t written = 0;
  int failure = 0;
  if (::fchmod(fd, 0600) != 0) failure = errno;
  while (failure == 0 && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    else written += static_cast<size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return file_error("write", failure);
  }
  return ok_status();
}

bool store_key_in_keychain(CredentialEntry& keychain, const DataKey& key) {
  return keychain.write(key_text(key)).ok();
}

DataKey load_or_create_data_key(const std::filesystem::path& data_dir, CredentialEntry& keychain) {
  const std::filesystem::path path = data_dir / kKeyFileName;

  const std::optional<std::string> file_text = read_key_file(path);
  if (auto key = file_text ? decode_data_key(*file_text) : std::nullopt) {
    logging::info(kTargetSecureStorage, "loaded encryption key from the application data folder");
    const CredentialRead stored = keychain.read();
    const auto stored_key = stored.outcome == CredentialRead::Outcome::Found ? decode_data_key(stored.secret) : std::nullopt;
    if (stored_key && *stored_key != *key) {
      // Replacing it would lose for good every secret sealed under it.
      logging::warn(kTargetSecureStorage,
                    "the operating system keychain holds a different encryption key; it was left unchanged");
    } else if (!stored_key && stored.outcome != CredentialRead::Outcome::Unavailable) {
      store_key_in_keychain(keychain, *key);
    }
    return *key;
  }

  const CredentialRead stored = keychain.read();
  if (auto key = stored.outcome == CredentialRead::Outcome::Found ? decode_data_key(stored.secret) : std::nullopt) {
    logging::info(kTargetSecureStorage, "loaded encryption key from the operating system keychain");
    Status written = write_key_file(path, *key);
    if (!written.ok()) report_unwritten_file(path, written.error(), true);
    return *key;
  }

  // Neither place holds a key: the keychain has no usable item, or it
  // cannot be reached and the file is missing or unusable.
  const DataKey key = new_random_key();
  Status written = write_key_file(path, key);
  // An unreadable store may still hold a good key; a write that went through
  // once it answers again would replace that key for good.
  const bool in_keychain =
      stored.outcome != CredentialRead::Outcome::Unavailable && store_key_in_keychain(keychain, key);
  if (!written.ok()) report_unwritten_file(path, written.error(), in_keychain);
  if (in_keychain) {
    logging::info(kTargetSecureStorage, "created encryption key for this desk");
  } else if (written.ok()) {
    logging::warn(kTargetSecureStorage, "created an encryption key file because the keychain was unavailable");
  }
  return key;
}

}  // namespace palvex::secure_storage
