// The desk program started as a user starts it, on a home of its own: its
// own data, config and runtime folders, no session bus, and the installer's
// first password for a first start.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace palvex::bench {

// Forks and runs `program` with its standard error sent to /dev/null;
// `log_filter`, when given, is the desk's log filter.
inline pid_t start_desk(const std::filesystem::path& home, const std::filesystem::path& program,
                        const char* log_filter = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("NO_AT_BRIDGE", "1", 1);
    if (log_filter) setenv("PALVEX_LOG", log_filter, 1);
    setenv("PALVEX_INITIAL_ADMIN_PASSWORD", "installer-secret-1", 1);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Asks the desk to end (SIGTERM) and waits until it has.
inline void stop_desk(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace palvex::bench
