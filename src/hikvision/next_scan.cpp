#include "hikvision/next_scan.h"

namespace palvex::hikvision {

void start_screen_name_worker(const SharedState&, NextScanPrompt) {}

}  // namespace palvex::hikvision
