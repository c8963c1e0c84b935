/*
 * Works out the application's data folder from the environment and creates such a folder on
 * request. The two steps are separate: the first touches no disk, and both report failure under
 * the same user message with their own detail.
 */
#include "platform/paths.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace palvex::platform {

namespace {
constexpr std::string_view kDataDirMessage = "The application data folder could not be created.";
}

Result<std::filesystem::path> application_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is treated as unset, so the result does not depend on the working
  // directory.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') {
      return new_app_error(kDataDirMessage, "could not determine the home directory (HOME is not set)");
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / PALVEX_APP_IDENTIFIER;
}

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return new_app_error(kDataDirMessage, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  // A plain mkdir gives the last folder its mode at the moment it is created; the parents above
  // get the default mode.
  if (mkdir(dir.c_str(), 0700) != 0) {
    // The stat call may overwrite errno, so it is saved first. EEXIST counts as success when the
    // path is a directory, which makes repeated calls work.
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return new_app_error(kDataDirMessage, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  return ok_status();
}

}  // namespace palvex::platform
