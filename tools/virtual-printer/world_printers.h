// What of a world Wine can show, as virtual printers. Wine's SetupAPI and named
// pipes can realise only part of what a world can say, and a world it cannot
// realise is refused rather than played differently from the simulation.
#pragma once

#include <vector>

#include "printer_config.h"
#include "world_file.h"

namespace vprinter {

// The error a printer's write fails with when the printer drops the connection
// under it (ERROR_PIPE_NOT_CONNECTED), and the one a second open of a printer that
// takes one connection only fails with (ERROR_PIPE_BUSY).
inline constexpr std::uint32_t kBrokenWriteError = 233;
inline constexpr std::uint32_t kRefusedOpenError = 231;

// One printer per interface, in the world's order. Throws
// velkaro::simrunner::WorldError naming the JSON path of the first thing Wine
// cannot show.
std::vector<PrinterConfig> PrintersOfWorld(const velkaro::simrunner::World& world);

}  // namespace vprinter
