/*
 * Creates the first administrator account when the user table has no rows, and finds the password
 * it starts with. Seeding asks for a password from the environment, then from a file in the data
 * folder, and as a last resort generates one and writes it to that same file. A generated password
 * is on disk before the account row is inserted, so no account is created with a password that was
 * never handed out. The database receives only the hash, and the new account is marked for a
 * password change.
 */
#include "auth/initial_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/logging.h"
#include "secure_storage/password_hash.h"
#include "util/random.h"
#include "util/time.h"

namespace palvex::auth {

namespace {

constexpr size_t kMaxPasswordBytes = 1024;
constexpr std::string_view kPasswordMessage = "The initial administrator password could not be read.";

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Strips only line ends, so a space before the newline stays part of the password.
std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Reads the supplied file as a regular file only, never through a link.
Result<std::optional<std::string>> read_password_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW a link as the last path component fails with an error other than ENOENT, so it
  // is reported and not taken for a missing file.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal case: the empty optional sends the caller on to generate a
    // password.
    if (errno == ENOENT) return std::optional<std::string>();
    return new_app_error(kPasswordMessage, os_error_text(errno));
  }
  struct stat st;
  // The check runs on the open descriptor, so it describes the very file that is read next. The
  // limit includes the line end: 1024 bytes pass, 1025 are refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPasswordBytes)) {
    close(fd);
    return new_app_error(kPasswordMessage, "initial-admin-password is not a small regular file");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n < 0) return new_app_error(kPasswordMessage, os_error_text(errno));
  // Drops the unused zero bytes if the read returned less than the size seen before.
  text.resize(static_cast<size_t>(n));
  text = trim_line_end(std::move(text));
  // A file holding nothing but line ends is an error; it does not fall through to a generated
  // password.
  if (text.empty()) return new_app_error(kPasswordMessage, "initial-admin-password is empty");
  return std::optional<std::string>(std::move(text));
}

Status write_password_file(const std::filesystem::path& path, const std::string& password) {
  // O_EXCL refuses to overwrite a file that already exists, and the mode limits access to the
  // owner from the moment of creation.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return new_app_error(kPasswordMessage, os_error_text(errno));
  std::string line = password + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  int err = errno;
  bool synced = fsync(fd) == 0;
  close(fd);
  // A partly written file must go, or the next start would read the shortened text as a supplied
  // password.
  if (n != static_cast<ssize_t>(line.size()) || !synced) {
    unlink(path.c_str());
    return new_app_error(kPasswordMessage, os_error_text(err));
  }
  return ok_status();
}

struct InitialPassword {
  std::string password;
  bool from_supplied_file = false;
};

Result<InitialPassword> obtain_initial_password(const std::filesystem::path& data_dir) {
  const char* env = std::getenv(kInitialPasswordEnv);
  // A variable that is set but empty counts as unset.
  if (env && *env) {
    if (std::strlen(env) > kMaxPasswordBytes) return new_app_error(kPasswordMessage, "PALVEX_INITIAL_ADMIN_PASSWORD is too long");
    return InitialPassword{env, false};
  }
  std::filesystem::path file = initial_password_file(data_dir);
  PV_ASSIGN_OR_RETURN(std::optional<std::string> supplied, read_password_file(file));
  if (supplied) return InitialPassword{std::move(*supplied), true};

  PV_ASSIGN_OR_RETURN(std::string generated, generate_one_time_password());
  PV_RETURN_IF_ERROR(write_password_file(file, generated));
  std::fprintf(stderr, "Palvex System: a one-time administrator password for \"%s\" was written to %s\n",
               kDefaultAdminUsername, file.c_str());
  return InitialPassword{std::move(generated), false};
}

}  // namespace

std::filesystem::path initial_password_file(const std::filesystem::path& data_dir) {
  return data_dir / kInitialPasswordFileName;
}

Result<std::string> generate_one_time_password(size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % kAlphabet.size());
  std::string out;
  // One batch of 64 may not be enough, as some bytes are rejected and the length is the caller's
  // choice. A length of 0 returns an empty string.
  while (out.size() < length) {
    Result<std::vector<uint8_t>> bytes = util::random_bytes(64);
    if (!bytes.ok()) return new_app_error(kPasswordMessage, bytes.error().detail);
    for (uint8_t byte : *bytes) {
      // The alphabet has 57 characters, so the limit is 228, four full rounds, and bytes 228 to
      // 255 are dropped. Byte 60 gives index 3, the letter D.
      if (byte < limit && out.size() < length) out.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return out;
}

Status seed_default_administrator(db::Connection& conn, const std::filesystem::path& data_dir) {
  // Any row stops the seeding, whatever its role or status.
  PV_ASSIGN_OR_RETURN(int64_t count, conn.query_int64("SELECT COUNT(*) FROM app_users"));
  if (count > 0) return ok_status();

  PV_ASSIGN_OR_RETURN(InitialPassword initial, obtain_initial_password(data_dir));
  PV_ASSIGN_OR_RETURN(std::string hash, secure_storage::hash_password(initial.password));
  std::string now = util::now_rfc3339();
  PV_RETURN_IF_ERROR(conn.execute(
      "INSERT INTO app_users(username, password_hash, role, status, must_change_password, created_at, updated_at) "
      "VALUES (?1, ?2, 'admin', 'active', 1, ?3, ?3)",
      kDefaultAdminUsername, hash, now));
  logging::info(logging::kTargetAuth, "seeded default administrator account");
  if (initial.from_supplied_file) {
    // Removed only after the insert, so a failed seed still finds the supplied password next time.
    // A failed removal is ignored because the account already exists.
    std::error_code ignored;
    std::filesystem::remove(initial_password_file(data_dir), ignored);
  }
  return ok_status();
}

}  // namespace palvex::auth
