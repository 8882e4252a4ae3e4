// How much real time the core itself spends, apart from the fixed waits that the
// virtual clock skips: a whole run with many printers, and a long status log.
#include <benchmark/benchmark.h>

#include <string>

#include "app/frm_main.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_window.h"
#include "sim_run.h"

namespace {

using namespace velkaro;

// Builds a world of `count` USB interfaces, each with a printer that gives the same single reply.
worlds::WorldSetup PrintersWorld(int count) {
    worlds::WorldSetup world;
    for (int i = 0; i < count; ++i) {
        worlds::InterfaceSetup device;
        // The "#p" plus index keeps every path distinct, and each holds "0a5f", the text
        // UsbDiscovery looks for, so every interface counts as a printer.
        device.path = "\\\\?\\usb#vid_0a5f&pid_0100#p" + std::to_string(i) +
                      "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        worlds::PrinterSetup printer;
        printer.replies.push_back({std::vector<std::uint8_t>(40, 2), 50});
        device.printer = printer;
        world.interfaces.push_back(device);
    }
    return world;
}

void BM_WholeRun(benchmark::State& state) {
    // The world is built once, outside the timed loop, so only the runs are measured.
    const worlds::WorldSetup world = PrintersWorld(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto run = sim::RunProgram({.world = world, .args = std::nullopt});
        // Using the status list's size keeps the whole run from being optimised away.
        benchmark::DoNotOptimize(run->window.List(kStatusList).lines.size());
    }
}
BENCHMARK(BM_WholeRun)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_StatusReports(benchmark::State& state) {
    // Form events that do nothing, so creating the window only lays it out.
    struct NoEvents : platform::FormEvents {
        void Load() override {}
        void Unload(std::int16_t&) override {}
    } events;
    for (auto _ : state) {
        sim::SimDevices devices({});
        sim::RecordingWindow window(&devices);
        window.CreateAndLoad(MainFormLayout(), events);
        StatusLog log(window, devices);
        for (int i = 0; i < state.range(0); ++i) {
            log.LogApiResult("ReadFile");
        }
    }
    // Items are counted per LogApiResult call, so the reported rate is per status report.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StatusReports)->Arg(1000)->Arg(12000);

}  // namespace

BENCHMARK_MAIN();
