// The first administrator account and the password it starts with. The
// program holds no password of its own: the installation supplies it, or a
// one-time password is generated into a private file.
#pragma once

#include <filesystem>
#include <string>

#include "db/connection.h"
#include "util/result.h"

namespace palvex::auth {

inline constexpr const char* kInitialPasswordEnv = "PALVEX_INITIAL_ADMIN_PASSWORD";
inline constexpr const char* kInitialPasswordFileName = "initial-admin-password";
inline constexpr const char* kDefaultAdminUsername = "palvex";

// The file in the data folder that holds a supplied or generated password.
std::filesystem::path initial_password_file(const std::filesystem::path& data_dir);

// Creates the administrator "palvex" when `app_users` is empty (count <= 0).
// The password comes from PALVEX_INITIAL_ADMIN_PASSWORD, else from the file;
// with neither, a random one-time password is written to the file (mode 0600,
// never through a link) and one line on standard error names the file. A
// supplied file is deleted after a successful seed; a generated one stays
// until the administrator replaces the password. Only the hash is stored.
Status seed_default_administrator(db::Connection& conn, const std::filesystem::path& data_dir);

// A random password of `length` characters from the operating system's
// random source.
Result<std::string> generate_one_time_password(size_t length = 20);

}  // namespace palvex::auth
