// A session bus of the test's own (dbus-daemon on a socket in a temporary
// folder) that starts no services, so tests with a bus touch nothing of the
// user's session.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/test_support.h"

namespace palvex::testing {

class PrivateBus {
 public:
  PrivateBus();
  // Stops the daemon.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when dbus-daemon could not be started.
  const std::string& address() const { return address_; }
  static bool daemon_installed();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace palvex::testing
