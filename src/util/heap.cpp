#include "util/heap.h"

#include <malloc.h>

namespace palvex::util {

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace palvex::util
