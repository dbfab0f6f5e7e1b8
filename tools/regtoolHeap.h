/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolHeap_h
#define regtoolHeap_h

// Handing freed heap back to the system between the phases of a run.
//
// glibc keeps much of the heap that a phase freed inside the process. Handed back before the next phase's
// large allocations (the registered image after the registration), it no longer adds to the run's peak:
// about 20 MiB on t1-384 and on phantom-256. Elsewhere nothing is done.

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace regtool_heap
{
/** Returns the heap that is free at the moment to the system, where the C library allows it. */
inline void
releaseFreedHeap()
{
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
} // namespace regtool_heap

#endif // regtoolHeap_h
