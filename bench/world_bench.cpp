// How the world reader's time grows with the size of a world: a printer with N
// replies, read whole. The duplicate-key check and the paths must keep this linear.
#include <benchmark/benchmark.h>

#include <string>

#include "world/world_reader.h"

namespace {

std::string WorldWithReplies(std::int64_t replies) {
    std::string text = R"({"interfaces":[{"path":"\\\\?\\usb#vid_0a5f&pid_0100#PRN0001#x",)"
                       R"("printer":{"replies":[)";
    for (std::int64_t i = 0; i < replies; ++i) {
        text += i == 0 ? "" : ",";
        text += R"({"hex":"02 41","delay_ms":5})";
    }
    return text + "]}}]}";
}

void BM_ParseReplies(benchmark::State& state) {
    const std::string text = WorldWithReplies(state.range(0));
    for (auto _ : state) {
        const auto world = velkaro::worlds::ParseWorld(text);
        benchmark::DoNotOptimize(world.simulated.interfaces.data());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseReplies)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
