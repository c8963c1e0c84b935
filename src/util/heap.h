// Handing freed heap memory back to the operating system.
#pragma once

namespace palvex::util {

// Fixes the heap's thresholds before any thread starts: blocks of 4 MiB and
// more are mapped on their own (and unmapped when freed), and free space
// above 8 MiB at the top of an arena goes back at once. glibc would
// otherwise raise both after each large block freed (up to 32 and 64 MiB),
// so that the rows and replies of one large export stayed resident in the
// arena of the thread that built them; malloc_trim does not shrink the top
// of a thread's arena.
void limit_heap_retention();

// Returns the free pages inside every malloc arena to the system. Costs a
// walk over the free lists (a few ms at most); call it after heavy work,
// never on a hot path.
void release_free_heap();

}  // namespace palvex::util
