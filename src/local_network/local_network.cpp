#include "local_network/local_network.h"

namespace palvex::local_network {

void request_local_network_permission() {}

}  // namespace palvex::local_network
