// The one summary of synchronisation that the desk shows. Fields are in the
// key order of its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace palvex::sync {

struct SyncStatus {
  std::string state;
  std::string internet;
  std::string palvex_api;
  std::string attendance_cloud;
  std::string hikvision;
  std::string cloud_sync;
  int64_t pending_count = 0;
  std::optional<std::string> last_member_sync_at;
  std::optional<std::string> last_cloud_sync_at;
  std::optional<std::string> last_error;
  bool offline_mode = false;
};

}  // namespace palvex::sync
