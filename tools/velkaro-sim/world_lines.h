// The transcript lines that restate a world: its settings and its interfaces.
// Every engine writes them from the world file it was given, so two transcripts
// of one world start alike.
#pragma once

#include <ostream>

#include "world_file.h"

namespace velkaro::simrunner {

void WriteWorldLines(std::ostream& out, const World& world);

}  // namespace velkaro::simrunner
