// How velkaro-sim asks its memory allocator to behave. A large world is read, run
// and written in turn, and each step allocates tens of megabytes, touched once
// each, and frees much of them.
#pragma once

namespace velkaro::simrunner {

// Call first thing in main, before the run allocates.
void TuneTheAllocator();

}  // namespace velkaro::simrunner
