#include "platform/app_handle.h"

namespace palvex::platform {

// The page polls for everything it shows and listens to no native event, so
// emitting is a hand-off that nobody receives yet.
Status AppHandle::emit(const std::string&, const std::string&) const { return ok_status(); }

}  // namespace palvex::platform
