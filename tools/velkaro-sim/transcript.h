// The transcript of one simulated run: a stable, line-oriented account of what the
// program showed and what reached the printers, made to be read, grepped and diffed.
// docs/worlds.md describes every line.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sim_run.h"
#include "world/world_reader.h"

namespace velkaro::scenario {

inline constexpr int kTranscriptVersion = 1;

struct TranscriptOptions {
    bool withCalls = false;  // append every device call that crossed the seam
    // Only the records another engine running the real program can observe too:
    // no layout, window moves, virtual times, handles, calls or violations.
    bool comparable = false;
};

// The header of a comparable transcript, the same whichever engine wrote it.
inline constexpr std::string_view kComparableHeader = "velkaro comparable transcript 1";

void WriteTranscript(std::ostream& out, const worlds::World& world, const sim::SimRun& run,
                     const TranscriptOptions& options);

}  // namespace velkaro::scenario
