#include "hikvision/listen.h"

namespace palvex::hikvision {

void run_event_listener(SharedState) {}

}  // namespace palvex::hikvision
