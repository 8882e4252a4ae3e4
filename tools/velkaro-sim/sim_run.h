// One run of the real program against the simulation: the one place where a world,
// a host and a command line become a program run, for the scenario runner, the
// fuzz targets, the benchmarks and the tests alike. What the run left behind stays
// here to be looked at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_window.h"

namespace velkaro::sim {

struct RunSetup {
    worlds::WorldSetup world{};
    HostSetup host{};
    // The program's command line, without its name. None: the program as the
    // window alone starts it, without a host or a command line.
    std::optional<std::vector<std::string>> args = std::vector<std::string>{};
    worlds::CloseWindowAction closeWindow{};
    SimOptions options{};
    // What the system tells of the session and its window station.
    platform::SessionView session{};
};

class SimRun {
  public:
    explicit SimRun(RunSetup setup);
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    // Runs the program once. It talks to `devices` unless given what to talk to
    // instead (something that watches the calls on their way to `devices`, say).
    // An exception from the run ends it and is kept in abortedBy.
    void Run();
    void Run(platform::DeviceServices& through);

    SimDevices devices;
    RecordingWindow window;
    SimHost host;
    // The command line the program gets, as RunSetup::args; a test may change it
    // before the run.
    std::optional<std::vector<std::string>> args;
    std::uint64_t startMs = 0;
    std::uint64_t endMs = 0;
    // Set when the run ended by an exception other than the program's termination.
    std::optional<std::string> abortedBy;
};

// A run of `setup`, done. Throws what the simulation throws when it refuses the world.
std::unique_ptr<SimRun> RunProgram(RunSetup setup);

}  // namespace velkaro::sim
