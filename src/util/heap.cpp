#include "util/heap.h"

#include <malloc.h>

namespace palvex::util {

namespace {
constexpr int kOwnMappingBytes = 4 << 20;
constexpr int kTopTrimBytes = 8 << 20;
}  // namespace

void limit_heap_retention() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kTopTrimBytes);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace palvex::util
