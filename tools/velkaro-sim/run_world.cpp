/*
 * Turns a world read from a world file into one finished simulation run. It copies the world's
 * log-file and run-lock settings into a HostSetup and builds a SessionView from the world's
 * session kind and window-station flags. It then hands these, with the simulated devices, the
 * command line and the close-window action, to RunProgram, which builds the program and runs it
 * before returning.
 */
#include "run_world.h"

#include <utility>

namespace velkaro::scenario {

std::unique_ptr<sim::SimRun> RunWorld(const worlds::World& world, sim::SimOptions options) {
    sim::HostSetup host;
    host.createFileError = world.logFileError;
    host.runLock = world.runLock;
    host.openMs = world.logOpenMs;
    host.flushMs = world.logFlushMs;
    host.volumeWithoutOwners = world.logVolumeWithoutOwners;
    platform::SessionView session;
    session.stationVisible = world.interactiveSession;
    // Unreadable station flags win over interactiveSession, so the view reports no value for the
    // station at all.
    if (!world.stationFlagsReadable) {
        session.stationVisible.reset();
    }
    using Session = worlds::World::Session;
    switch (world.session) {
        case Session::Active:
            break;
        case Session::Disconnected:
            session.sessionId = 2;
            session.sessionActive = false;
            break;
        case Session::Services:
            // Session 0 has no user to connect; Windows calls it disconnected.
            session.sessionId = 0;
            session.sessionActive = false;
            break;
        // An unknown session keeps the SessionView's default id but reports no active state at
        // all.
        case Session::Unknown:
            session.sessionActive.reset();
            break;
    }
    return sim::RunProgram({world.simulated, std::move(host), world.args, world.closeWindow,
                            std::move(options), session});
}

}  // namespace velkaro::scenario
