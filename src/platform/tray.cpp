#include "platform/tray.h"

namespace palvex::platform {

// The tray and its menu come with the application shell; until then start-up
// has nothing to create.
Status create_tray(const AppHandle&) { return ok_status(); }

}  // namespace palvex::platform
