/*
 * Starts a private dbus-daemon as a child process and tears it down again. The constructor writes
 * a config that names a socket in the temporary folder, forks, and blocks on a pipe until the
 * daemon prints its address or the pipe closes. The destructor terminates and reaps the child
 * before the folder member is destroyed.
 */
#include "private_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace palvex::testing {

namespace {
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
}

bool PrivateBus::daemon_installed() { return access(kDaemon, X_OK) == 0; }

PrivateBus::PrivateBus() {
  std::string socket = (dir_.path() / "bus").string();
  std::string config = (dir_.path() / "bus.conf").string();
  {
    // The inner scope closes the stream, so the config is on disk before the daemon is started.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
  }
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    std::string fd = "--print-address=" + std::to_string(ready[1]);
    std::string conf = "--config-file=" + config;
    execl(kDaemon, kDaemon, conf.c_str(), "--nofork", fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read loop would never see
  // end-of-file when the daemon fails to start.
  close(ready[1]);
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
  close(ready[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace palvex::testing
