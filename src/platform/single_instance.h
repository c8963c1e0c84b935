// One desk per user and data folder. The first start holds a lock on a file
// in the data folder for as long as it runs; a later start finds it held.
// With a session bus the desks also share an application name derived from
// the data folder, so a later start can ask the first to show its window.
#pragma once

#include <filesystem>
#include <string>

namespace palvex::platform {

inline constexpr const char* kInstanceLockFile = "palvex-system.lock";

class InstanceLock {
 public:
  enum class State { Acquired, HeldElsewhere, Unavailable };

  // Tries to lock `data_dir`/palvex-system.lock without waiting. Unavailable:
  // the file could not be opened (start-up then reports the folder's fault).
  explicit InstanceLock(const std::filesystem::path& data_dir);
  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::Unavailable;
};

// The application's bus name for `data_dir`: the application identifier
// with a suffix made from the folder's path, so that desks of different
// folders (another XDG_DATA_HOME) never take each other for the same desk.
std::string instance_application_id(const std::filesystem::path& data_dir);

}  // namespace palvex::platform
