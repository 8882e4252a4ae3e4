// The run of a world file: the simulation's run of its world, host, command line
// and user.
#pragma once

#include <memory>

#include "sim_run.h"
#include "world/world_reader.h"

namespace velkaro::scenario {

// Throws what the simulation throws when it refuses the world.
std::unique_ptr<sim::SimRun> RunWorld(const worlds::World& world, sim::SimOptions options = {});

}  // namespace velkaro::scenario
