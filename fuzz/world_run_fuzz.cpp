// The reader plus a whole simulated run of every world it accepts, checked against
// what must hold after any run: the transcript is complete, the simulation saw no
// misuse, every printer that took a write got exactly the frames its command line
// sends, no read outlives the run, the same world gives the same transcript, and
// nothing escapes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "printerlink/command_writer.h"
#include "printerlink/setting_query.h"
#include "run_world.h"
#include "transcript.h"

namespace {

using namespace velkaro;

[[noreturn]] void Finding(const std::string& what, const std::string& transcript) {
    std::fprintf(stderr, "%s\n--- transcript\n%s\n", what.c_str(), transcript.c_str());
    std::abort();
}

// Bytes the program writes for one command: the text between two line feeds.
std::vector<std::uint8_t> Framed(const std::string& command) {
    std::vector<std::uint8_t> frame{'\n'};
    frame.insert(frame.end(), command.begin(), command.end());
    frame.push_back('\n');
    return frame;
}

// Everything a printer may receive in a run of this command line, when every write
// goes through whole: the set command, the question after it with /verify, the
// question alone with /check. The question follows only a set command that went
// through, so a run may also stop after the set command. With /restart the printer
// is asked first, then set and asked again, then restarted, then asked once it is
// back, again once a second while it does not answer, and may stop after any of
// these; a question whose write failed leaves nothing, so the first one may be
// missing. Every question goes out twice in one frame.
std::vector<std::vector<std::uint8_t>> AllowedStreams(const std::vector<std::string>& args) {
    static const std::vector<std::uint8_t> set = Framed(BuildPnpOptionCommand());
    static const std::vector<std::uint8_t> query = Framed(BuildPnpOptionQuestion());
    static const std::vector<std::uint8_t> restart = Framed(BuildRestartCommand());
    std::vector<std::uint8_t> both = set;
    both.insert(both.end(), query.begin(), query.end());
    const CommandLine commandLine = ParseCommandLine(args);
    if (commandLine.restart) {
        const std::array<const std::vector<std::uint8_t>*, 5> order = {&query, &set, &query,
                                                                       &restart, &query};
        std::vector<std::vector<std::uint8_t>> streams;
        for (const std::size_t first : {0U, 1U}) {
            std::vector<std::uint8_t> stream;
            for (std::size_t i = first; i < order.size(); ++i) {
                stream.insert(stream.end(), order[i]->begin(), order[i]->end());
                streams.push_back(stream);
            }
            // The retries of a printer that is back, at most one a second of the wait.
            for (int retry = 0; retry < 60; ++retry) {
                stream.insert(stream.end(), query.begin(), query.end());
                streams.push_back(stream);
            }
        }
        return streams;
    }
    switch (commandLine.mode) {
        case RunMode::Verify:
            return {set, both};
        case RunMode::Check:
            return {query};
        case RunMode::Send:
            break;
    }
    return {set};
}

bool IsPrefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Worlds whose replies are this large are run by the tests; here they only make
// each input slow, so they are left out. So are replies sent for ever, which the
// program reads up to its bound of 1 MiB.
constexpr std::size_t kMaxFuzzedReplyBytes = 64 * 1024;

bool WorthRunning(const worlds::World& world) {
    std::size_t replyBytes = 0;
    for (const auto& device : world.simulated.interfaces) {
        if (device.printer) {
            for (const auto& reply : device.printer->replies) {
                if (reply.endless) {
                    return false;
                }
                replyBytes += reply.bytes.size();
            }
        }
    }
    return replyBytes <= kMaxFuzzedReplyBytes;
}

std::string Transcript(const worlds::World& world, const sim::SimRun& run) {
    std::ostringstream out;
    scenario::WriteTranscript(out, world, run, {.withCalls = true});
    return out.str();
}

void CheckRun(const worlds::World& world, const sim::SimRun& run, const std::string& transcript) {
    if (transcript.size() < 4 || transcript.compare(transcript.size() - 4, 4, "end\n") != 0) {
        Finding("the transcript does not end with its end line", transcript);
    }
    if (run.abortedBy) {
        Finding("an exception escaped the run: " + *run.abortedBy, transcript);
    }
    const auto anyPrinter = [&world](bool (*does)(const worlds::PrinterSetup&)) {
        return std::any_of(
            world.simulated.interfaces.begin(), world.simulated.interfaces.end(),
            [does](const auto& device) { return device.printer && does(*device.printer); });
    };
    // Without arguments the program has no write watchdog, so a write the printer
    // never completes holds the run for ever, which the simulation reports.
    const bool writeHangsForEver =
        world.args.empty() &&
        anyPrinter([](const worlds::PrinterSetup& p) { return !p.hangingWrites.empty(); });
    if (!run.devices.Violations().empty() && !writeHangsForEver) {
        Finding("the simulation caught a violation: " + run.devices.Violations().front(),
                transcript);
    }
    // A read the system refused to cancel, or whose printer ends a cancelled read
    // late or never, may rightly outlive the run: only the end of the process ends it.
    const bool cancelsLate = anyPrinter([](const worlds::PrinterSetup& p) {
        return p.lateCancelMs.has_value() || p.cancelNeverEnds;
    });
    if (run.devices.PendingReadCount() != 0 && world.simulated.failingCancels.empty() &&
        !cancelsLate) {
        Finding("a read is still pending at the end of the run", transcript);
    }
    const std::vector<std::vector<std::uint8_t>> allowed = AllowedStreams(world.args);
    std::vector<const worlds::PrinterSetup*> scripts;
    for (const auto& device : world.simulated.interfaces) {
        if (device.printer) {
            scripts.push_back(&*device.printer);
        }
    }
    const auto& printers = run.devices.Printers();
    for (std::size_t p = 0; p < printers.size(); ++p) {
        bool anySucceeded = false;
        std::vector<std::uint8_t> received;
        for (const auto& write : printers[p].writes) {
            anySucceeded = anySucceeded || write.succeeded;
            received.insert(received.end(), write.bytes.begin(), write.bytes.end());
        }
        // A printer scripted to take less than it is sent gets the start of what it
        // was sent.
        const bool shortened = p < scripts.size() && !scripts[p]->shortWrites.empty();
        const bool asExpected =
            std::any_of(allowed.begin(), allowed.end(), [&](const auto& stream) {
                return shortened ? IsPrefix(received, stream) : received == stream;
            });
        if (anySucceeded && !asExpected) {
            Finding("printer " + std::string(printers[p].path) +
                        " took a write but not exactly the frames of its command line",
                    transcript);
        }
        // /check only asks: whatever the printer, what it holds stays as it was.
        const bool onlyAsks = ParseCommandLine(world.args).mode == RunMode::Check;
        if (onlyAsks && p < scripts.size() && printers[p].settings != scripts[p]->settings) {
            Finding("printer " + std::string(printers[p].path) + " changed a setting under /check",
                    transcript);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    worlds::World world;
    try {
        world = worlds::ParseWorld(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const worlds::JsonError&) {
        return -1;  // not a world: keep it out of the corpus
    }
    if (!WorthRunning(world)) {
        return -1;
    }

    std::unique_ptr<sim::SimRun> first;
    try {
        first = scenario::RunWorld(world);
    } catch (const std::exception&) {
        // The simulation refused the world (the runner's exit status 2).
        return -1;
    }
    const std::string transcript = Transcript(world, *first);
    CheckRun(world, *first, transcript);

    const auto second = scenario::RunWorld(world);
    if (Transcript(world, *second) != transcript) {
        Finding("the same world gave another transcript the second time", transcript);
    }
    return 0;
}
