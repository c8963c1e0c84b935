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
#include <ctime>
#include <cstdio>

#include "logging/logging.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace palvex::secure_storage {

namespace {

using logging::kTargetSecureStorage;

constexpr size_t kMaxKeyFileSize = 4096;

std::string key_text(const DataKey& key) { return util::base64_encode(key); }

// What is at the key file's path: nothing, a text (which may or may not be
// a key), or something that exists but cannot be read, with the reason.
struct KeyFileRead {
  enum class Outcome { Missing, Text, Unreadable };
  Outcome outcome = Outcome::Missing;
  std::string text;
  std::string reason;
};

KeyFileRead unreadable(std::string reason) { return {KeyFileRead::Outcome::Unreadable, {}, std::move(reason)}; }

// A link is never followed: the key is only ever written as a plain file.
// A text longer than any key is read no further; it is simply not a key.
KeyFileRead read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    // ENOTDIR: the data folder itself is missing or not a folder.
    if (error == ENOENT || error == ENOTDIR) return {};
    if (error == ELOOP) return unreadable("it is a symbolic link, which is never followed");
    return unreadable(std::strerror(error));
  }
  KeyFileRead result;
  result.outcome = KeyFileRead::Outcome::Text;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result = unreadable(std::strerror(errno));
  } else if (S_ISDIR(info.st_mode)) {
    result = unreadable(std::strerror(EISDIR));
  } else if (!S_ISREG(info.st_mode)) {
    result = unreadable("it is not a regular file");
  }
  char buffer[512];
  while (result.outcome == KeyFileRead::Outcome::Text && result.text.size() <= kMaxKeyFileSize) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = unreadable(std::strerror(errno));
    if (n <= 0) break;
    result.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

// Moves a key file that holds no valid key out of the way under a new name
// beside it, never over another file; gives the new path.
Result<std::filesystem::path> keep_unusable_key_file(const std::filesystem::path& path) {
  const time_t now = ::time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char stamp[32];
  const size_t used = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + ".invalid-" + std::string(stamp, used);
  int last_error = 0;
  for (int n = 1; n <= 100; ++n) {
    const std::filesystem::path aside = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    last_error = errno;
    if (last_error == EEXIST) continue;
    // File systems without the no-replace rename: a second link, then the
    // old name goes.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) == 0) return aside;
      last_error = errno;
      ::unlink(aside.c_str());
      break;
    }
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return new_app_error("The encryption key file could not be kept aside.", std::strerror(last_error));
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

Result<DataKey> load_or_create_data_key(const std::filesystem::path& data_dir, CredentialEntry& keychain) {
  const std::filesystem::path path = data_dir / kKeyFileName;

  const KeyFileRead file = read_key_file(path);
  if (file.outcome == KeyFileRead::Outcome::Unreadable) {
    // It may hold the only copy of the key: never replace it, stop instead.
    logging::error(kTargetSecureStorage, "the encryption key file could not be read; it was left unchanged",
                   {{"path", path.string()}, {"reason", file.reason}});
    return new_app_error("The encryption key file could not be read.",
                         path.string() + " could not be read (" + file.reason +
                             "); it was left unchanged. Make it a readable file again, or move it away to start "
                             "with the key of the operating system keychain or a new one.");
  }
  const std::optional<DataKey> file_key =
      file.outcome == KeyFileRead::Outcome::Text ? decode_data_key(file.text) : std::nullopt;
  if (file.outcome == KeyFileRead::Outcome::Text && !file_key) {
    Result<std::filesystem::path> kept = keep_unusable_key_file(path);
    if (!kept.ok()) {
      return new_app_error("The encryption key file could not be read.",
                           path.string() + " holds no valid key and could not be moved aside (" +
                               kept.error().detail + "); it was left unchanged.");
    }
    logging::error(kTargetSecureStorage, "the encryption key file holds no valid key; it was kept under another name",
                   {{"path", path.string()}, {"kept_as", kept->string()}});
  }
  if (auto key = file_key) {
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
