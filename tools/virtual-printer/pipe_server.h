// Serves the virtual printers: one object-namespace link and a few named pipe instances
// per printer, all driven from one thread through one I/O completion port. What each
// printer does, its wall-clock printer says (wall_clock_printer.h); this server
// carries it out through the pipes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace virtual_printer {

struct ServeOptions {
    std::wstring logFile;
    std::wstring readyFile;       // created once everything listens; empty: none
    std::wstring stopFile;        // the server ends once this file exists; empty: none
    std::uint32_t timeoutMs = 0;  // 0: no time limit
    // Lines "<serial> <tick>": the tick count (ms, the clock of GetTickCount64 and of
    // Wine's trace) at which the program last started a read that is pending, on
    // that printer. Replies meant for the wait are sent once such a read started
    // after they became due. Empty: they are sent after their delay.
    std::wstring paceFile;
};

// Returns the process exit code: 0 after a clean stop, non-zero when setting up failed.
int Serve(const std::vector<Device>& devices, const ServeOptions& options);

}  // namespace virtual_printer
