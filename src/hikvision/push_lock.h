// One person-record push at a time per terminal and member. A delivery and a
// screen-name worker for the same pair would otherwise race, and the slower
// one's record (with its older access flag) would stay on the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace palvex::hikvision {

struct PersonPushEntry;

// Holds the lock of one (terminal, member) pair while it lives. Read the
// member's access after taking it, so that the record pushed under it
// reflects every change queued before.
class PersonPushLock {
 public:
  PersonPushLock(int64_t device_id, int64_t palvex_user_id);
  ~PersonPushLock();
  PersonPushLock(const PersonPushLock&) = delete;
  PersonPushLock& operator=(const PersonPushLock&) = delete;

 private:
  int64_t device_id_;
  int64_t palvex_user_id_;
  std::shared_ptr<PersonPushEntry> entry_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace palvex::hikvision
