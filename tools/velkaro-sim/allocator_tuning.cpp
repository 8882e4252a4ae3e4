#include "allocator_tuning.h"

#if defined(VELKARO_SIM_JEMALLOC)
#include <jemalloc/jemalloc.h>

// jemalloc reads its options from here when it starts, before main. Each page the
// run touches is touched for the first time, and each first touch of a small page
// is a fault, which is dear in a virtual machine; a transparent huge page takes one
// fault for 512 of them (where the system has none to give, small pages serve).
// The run is over in moments, so what one step frees stays for the next instead of
// going back to the system and being faulted in again.
// NOLINTNEXTLINE: the name and type are jemalloc's
const char* malloc_conf = "thp:always,metadata_thp:always,dirty_decay_ms:-1,muzzy_decay_ms:-1";

#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velkaro::simrunner {

void TuneTheAllocator() {
#if !defined(VELKARO_SIM_JEMALLOC) && defined(__GLIBC__)
    // glibc would give every block from 128 KiB up straight back to the system and
    // map fresh pages for the next step, each page a fault; kept in the heap, what
    // one step frees serves the next.
    constexpr int kMapAbove = 32 << 20;  // the most glibc takes
    mallopt(M_MMAP_THRESHOLD, kMapAbove);
#endif
}

}  // namespace velkaro::simrunner
