#include "lib.h"

namespace palvex {

int run(int, char**) { return 0; }

}  // namespace palvex
