// The Local Network permission flow. Linux has no such permission, so the
// calls keep their once-per-run rules and do nothing else.
#pragma once

namespace palvex::local_network {

void request_local_network_permission();

}  // namespace palvex::local_network
