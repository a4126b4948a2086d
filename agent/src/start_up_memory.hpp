// The idle agent's resident memory.
#pragma once

namespace platform {

// Gives back what start-up left resident and the idle loop no longer uses:
// free memory at the top of the heap, and the mapped pages of code and
// read-only data of the program and its libraries. Those pages are
// unmodified copies of the files: they stay in the page cache and are mapped
// again when next run.
void release_start_up_memory();

}  // namespace platform
