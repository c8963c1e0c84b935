#include "hikvision/push_lock.h"

#include <map>
#include <utility>

namespace palvex::hikvision {

struct PersonPushEntry {
  std::mutex mutex;
  int holders = 0;  // guarded by the table's mutex
};

namespace {

using PairKey = std::pair<int64_t, int64_t>;

// Entries live only while some push holds or waits for them.
struct LockTable {
  std::mutex mutex;
  std::map<PairKey, std::shared_ptr<PersonPushEntry>> entries;
};

LockTable& lock_table() {
  static LockTable* table = new LockTable();  // never destroyed: detached workers may outlive main
  return *table;
}

}  // namespace

PersonPushLock::PersonPushLock(int64_t device_id, int64_t palvex_user_id)
    : device_id_(device_id), palvex_user_id_(palvex_user_id) {
  LockTable& table = lock_table();
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    auto& slot = table.entries[{device_id, palvex_user_id}];
    if (!slot) slot = std::make_shared<PersonPushEntry>();
    ++slot->holders;
    entry_ = slot;
  }
  lock_ = std::unique_lock<std::mutex>(entry_->mutex);
}

PersonPushLock::~PersonPushLock() {
  lock_.unlock();
  LockTable& table = lock_table();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (--entry_->holders == 0) table.entries.erase({device_id_, palvex_user_id_});
}

}  // namespace palvex::hikvision
