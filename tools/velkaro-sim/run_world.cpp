#include "run_world.h"

#include <utility>

namespace velkaro::simrunner {

std::unique_ptr<sim::SimRun> RunWorld(const World& world, sim::SimOptions options) {
    return sim::RunProgram({world.simulated, world.host, world.args, world.closeWindow,
                            std::move(options), world.interactiveSession});
}

}  // namespace velkaro::simrunner
