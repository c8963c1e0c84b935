#include "sync/sync_loop.h"

namespace palvex::sync {

void device_poll_loop(SharedState) {}
void sync_loop(platform::AppHandle, SharedState) {}

}  // namespace palvex::sync
