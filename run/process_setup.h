// Process set-up: the standard streams, the descriptor limit and the main stack, set before a run
// opens files.
#pragma once

#include <cstddef>

// Opens /dev/null as each of descriptors 0 to 2 that is closed: the first files srcmix opens
// would take those numbers, so that objdump's warnings or srcmix's notices would land in a
// listing. True when the standard output was one of them.
bool open_missing_standard_streams();

// Raises the soft limit on descriptors to the hard one; returns how many sources may be open at
// once, a quarter of that, so that they never run short, whatever else is open.
size_t sources_open_at_once();

// Maps the main thread's stack down to a depth that unwinding out of libdw needs, while memory
// is there: under an address-space limit the kernel refuses to grow the stack once the limit is
// reached, and the throw that reports the lack of memory would then die of SIGSEGV.
void grow_main_stack();
