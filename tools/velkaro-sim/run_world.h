// One run of the real program against the simulated world a world file describes,
// kept whole so that the runner can write its transcript and the fuzz targets can
// check what the run left behind.
#pragma once

#include <memory>

#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_window.h"
#include "transcript.h"
#include "world_file.h"

namespace velkaro::simrunner {

struct SimulatedRun {
    std::unique_ptr<sim::SimDevices> devices;
    std::unique_ptr<sim::RecordingWindow> window;
    std::unique_ptr<sim::SimHost> host;
    RunOutcome outcome;
};

// Throws what the simulation throws when it refuses the world; an exception from
// the run itself ends the run and is kept in outcome.abortedBy.
SimulatedRun RunWorld(const World& world, sim::SimOptions options = {});

}  // namespace velkaro::simrunner
