#include "run_world.h"

#include <utility>

namespace velkaro::scenario {

std::unique_ptr<sim::SimRun> RunWorld(const worlds::World& world, sim::SimOptions options) {
    sim::HostSetup host;
    host.createFileError = world.logFileError;
    host.runLock = world.runLock;
    return sim::RunProgram({world.simulated, std::move(host), world.args, world.closeWindow,
                            std::move(options), world.interactiveSession});
}

}  // namespace velkaro::scenario
