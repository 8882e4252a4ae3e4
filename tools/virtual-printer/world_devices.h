// What of a world Wine can show, as virtual printers. Wine's SetupAPI and named
// pipes can realise only part of what a world can say, and a world it cannot
// realise is refused rather than played differently from the simulation.
#pragma once

#include <cstdint>
#include <vector>

#include "device.h"
#include "world/world_reader.h"

namespace virtual_printer {

// The error a printer's write fails with when the printer drops the connection
// under it (ERROR_PIPE_NOT_CONNECTED), and the one a second open of a printer that
// takes one connection only fails with (ERROR_PIPE_BUSY).
inline constexpr std::uint32_t kBrokenWriteError = 233;
inline constexpr std::uint32_t kRefusedOpenError = 231;

// The program's read is followed by a 100 ms pause and a wait of at most 600 ms.
// What the program sees of a reply or a hang-up does not depend on its exact time,
// only on whether it is there before the read starts, comes during the pause and
// the wait, or comes after them; Wine can keep these apart only with margins.
inline constexpr std::uint32_t kReadPauseMs = 100;
inline constexpr std::uint32_t kReadWindowMs = 700;
// Real time under Wine is not the simulation's: a reply meant to miss the wait must
// miss it by far, whatever the program spent on its status lines.
inline constexpr std::uint32_t kClearlyAfterWaitMs = 2000;

// Whether a reply or hang-up this long after its start falls in the program's pause
// and wait. Under Wine it is then sent on the harness's word that the program's read
// is pending, rather than after its delay in real time.
constexpr bool InTheProgramsWait(std::uint64_t delayMs) {
    return delayMs > 0 && delayMs <= kReadWindowMs;
}

// One device per interface, in the world's order, each pointing at its printer in
// `world`. Throws velkaro::worlds::JsonError naming the JSON path of the first
// thing Wine cannot show.
std::vector<Device> DevicesOfWorld(const velkaro::worlds::World& world);

}  // namespace virtual_printer
