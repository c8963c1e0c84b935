#include "hikvision/alert_stream.h"

namespace palvex::hikvision {

void supervise_alert_streams(SharedState) {}

}  // namespace palvex::hikvision
