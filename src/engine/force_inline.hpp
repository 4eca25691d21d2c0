// Inlining that the pair order's passes and the sweeps depend on.
//
// The passes hand the per-pair step down a chain of small templates (the
// grid's pair visitor, its loop over the rows, the step itself), and the
// sweeps call the merge test and the union for every pair. Inlined into one
// loop, each pass keeps its tables in registers; a call in between reloads
// them for every pair. GCC inlines these chains by itself; clang's inliner,
// at its default threshold, keeps some of them out of line, and raising the
// threshold for everything would make clang compile the whole engine much
// longer. So these are forced inline for clang alone.
#pragma once

#if defined(__clang__)
#define KORVU_FORCE_INLINE __attribute__((always_inline))
#else
#define KORVU_FORCE_INLINE
#endif
