// The end of a program that stops unexpectedly: abort(), std::terminate, a
// stack-protector failure (libssp traps), a stack overflow and an exception that
// nobody handles all end the process with one exit code of their own, after a last
// word, and without any box of the runtime or of Windows' error reporting, which
// would wait for ever where nobody can answer it.
#pragma once

#include <cstdint>

#include "platform/host_services.h"

namespace velkaro::win32 {

// The first thing the program does, before it reads its arguments: no box of the
// system from now on (no disk in a drive, a fault), and an unexpected stop ends the
// process with `exitCode`. The words are said by a thread started here, which
// waits for its signal, and the calling thread keeps a reserve of stack for the
// handler of its own overflow.
void CatchUnexpectedStops(std::uint32_t exitCode);

// Once the run can say how it ended: an unexpected stop ends it by `ending`, and
// the process ends with the claim's code. Set at most once.
void EndUnexpectedStopsBy(platform::Ending ending);

}  // namespace velkaro::win32
