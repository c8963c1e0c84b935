/*
 * Turns launch at login on and off by writing or removing one desktop entry, and reads its state
 * back from that file. Nothing is cached, so the file itself is the setting and each call works
 * out its path again from the environment. Enabling finds the running program's path, quotes it
 * for the Exec line and puts the finished text in place with a rename. System failures become one
 * user-facing message with a varying detail.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace palvex::platform {
namespace {

namespace fs = std::filesystem;

AppError autostart_error(const std::string& detail) {
  return new_app_error("The login item could not be changed.", detail);
}

// Reads errno as it stands, so call it before any other call that may change it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The desktop-entry form of one Exec argument: quoted, with the reserved
// characters escaped and '%' doubled so it is not read as a field code. The
// entry's string escaping runs first, so every backslash is written twice.
std::string quote_exec_argument(const std::string& argument) {
  // For example, /opt/a$b%c becomes "/opt/a\\$b%%c", quotes included. String unescaping turns the
  // two backslashes into one, and Exec unquoting then turns that one and the dollar sign into a
  // plain dollar sign.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Result<std::string> own_executable() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return autostart_error("the program's own path is unknown: " + error.message());
  for (char c : exe.string()) {
    // A newline in the path would end the Exec line early and turn the rest into a line of its
    // own.
    if (static_cast<unsigned char>(c) < 0x20) return autostart_error("the program's path holds a control character");
  }
  return exe.string();
}

std::string entry_text(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Palvex System\n"
         "Exec=" +
         quote_exec_argument(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Writes `text` to a fresh temporary file next to `path` and renames it over
// `path`, so a reader never sees half an entry.
Status write_atomically(const fs::path& path, const std::string& text) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkstemp overwrites the six X characters in place, so temp holds the real name afterwards.
  std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return autostart_error(errno_text("creating a temporary entry"));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close and unlink, which may overwrite errno.
      std::string detail = errno_text("writing the entry");
      ::close(fd);
      ::unlink(temp.c_str());
      return autostart_error(detail);
    }
    // write may accept only part of the text, so the loop carries on from the first unwritten
    // byte.
    written += static_cast<size_t>(n);
  }
  // Entries are ordinary readable files; mkstemp made it owner-only.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string detail = errno_text("finishing the entry");
    ::unlink(temp.c_str());
    return autostart_error(detail);
  }
  // The data was flushed before this step, so the final name does not come to stand for text still
  // waiting to be written.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string detail = errno_text("placing the entry");
    ::unlink(temp.c_str());
    return autostart_error(detail);
  }
  return ok_status();
}

}  // namespace

Result<fs::path> autostart_entry_path() {
  fs::path config;
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset. With only HOME=/home/u the entry goes into
  // /home/u/.config/autostart.
  if (xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = ::getenv("HOME");
    if (!home || !fs::path(home).is_absolute()) return autostart_error("no home folder is known");
    config = fs::path(home) / ".config";
  }
  return config / "autostart" / (std::string(PALVEX_APP_IDENTIFIER) + ".desktop");
}

Status enable_launch_at_login() {
  PV_ASSIGN_OR_RETURN(fs::path path, autostart_entry_path());
  PV_ASSIGN_OR_RETURN(std::string executable, own_executable());
  std::error_code error;
  // Folders that already exist are not an error here.
  fs::create_directories(path.parent_path(), error);
  if (error) return autostart_error("creating " + path.parent_path().string() + ": " + error.message());
  return write_atomically(path, entry_text(executable));
}

Status disable_launch_at_login() {
  PV_ASSIGN_OR_RETURN(fs::path path, autostart_entry_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return autostart_error(errno_text("removing the entry"));
  return ok_status();
}

Result<bool> is_launch_at_login_enabled() {
  PV_ASSIGN_OR_RETURN(fs::path path, autostart_entry_path());
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only this exact line hides the entry; an entry without it counts as enabled.
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace palvex::platform
