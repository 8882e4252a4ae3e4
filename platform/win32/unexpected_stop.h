// The end of a program that stops unexpectedly: abort(), std::terminate, a
// stack-protector failure (libssp traps) and an exception that nobody handles all
// end the process with one exit code of their own, after a last word, and without
// any box of the runtime or of Windows' error reporting, which would wait for ever
// where nobody can answer it.
#pragma once

#include <cstdint>
#include <functional>

namespace velkaro::win32 {

// From now on, an unexpected stop calls `lastWords` once (it gets a few seconds)
// and ends the process with `exitCode`. A second stop during `lastWords` ends the
// process at once.
void EndUnexpectedStopsWith(std::uint32_t exitCode, std::function<void()> lastWords);

}  // namespace velkaro::win32
