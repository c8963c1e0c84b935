// Handing freed heap memory back to the operating system.
#pragma once

namespace palvex::util {

// Returns the free pages of every malloc arena to the system. glibc keeps
// what a large piece of work freed (100,000 rows of an export, a download's
// replies) mapped in the arena of the thread that freed it, so without this
// the process stays at its peak. Costs a walk over the free lists (a few ms
// at most); call it after heavy work, never on a hot path.
void release_free_heap();

}  // namespace palvex::util
