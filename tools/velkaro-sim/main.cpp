// velkaro-sim: runs the real program against a simulated world described in a
// JSON file and prints a transcript of the run. docs/worlds.md describes the world
// and transcript formats.

#include <charconv>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_file.h"
#include "run_world.h"
#include "transcript.h"
#include "world/world_reader.h"

namespace {

// The run's own failures (the program showing errors) are not the tool's: only a
// world that cannot be run, or a run that blew up, gives a non-zero status.
constexpr int kExitRan = 0;
// 1 is any command-line problem. 2 is a world or message file that cannot be read, or a world the
// simulation refuses. 3 is a run that recorded an abort, and 4 is a failed write to std::cout.
// main checks 4 before 3, so a failed write is what gets reported for an aborted run.
constexpr int kExitUsage = 1;
constexpr int kExitBadWorld = 2;
constexpr int kExitAborted = 3;
constexpr int kExitOutputFailed = 4;

// Printed to standard output for --help, and to standard error after a command-line error.
constexpr std::string_view kUsage =
    "usage: velkaro-sim [--calls] [--comparable] [--messages FILE] [--arch 32|64]\n"
    "                   [--run-lock-fails CALL:CODE] WORLD.json\n"
    "\n"
    "Runs Velkaro against the simulated world described in WORLD.json and prints a\n"
    "transcript of the run on standard output.\n"
    "\n"
    "  --calls            also list every device call the program made\n"
    "  --comparable       only the records the real program under Wine shows too\n"
    "  --messages FILE    the system message texts (JSON, code -> text) instead of\n"
    "                     an English Windows' texts\n"
    "  --arch 32|64       the SetupAPI record sizes of a 32-bit (default) or 64-bit\n"
    "                     program\n"
    "  --run-lock-fails CALL:CODE\n"
    "                     a system that cannot make the run lock: CALL fails with\n"
    "                     CODE (decimal), unless the world says otherwise of the lock\n"
    "\n"
    "Exit status: 0 the run completed (whatever the program showed), 1 bad command\n"
    "line, 2 the world file cannot be read or is not a valid world, 3 the run was\n"
    "aborted by an unexpected exception, 4 the transcript could not be written.\n";

// Unless an option changes them, the defaults are no call list, all records, built-in texts,
// 32-bit record sizes and no forced lock failure.
struct CommandLine {
    std::string worldFile;
    bool withCalls = false;
    bool comparable = false;
    std::optional<std::string> messageFile;
    velkaro::sim::RecordSizes sizes = velkaro::sim::kRecordSizes32;
    std::optional<velkaro::worlds::RunLockSetup::Failure> runLockFails;
};

// CALL:CODE, a call's name and a decimal error code.
std::optional<velkaro::worlds::RunLockSetup::Failure> ParseLockFailure(std::string_view value) {
    // Rejects an empty call name (colon first), a missing colon and an empty code. For "OPEN:183"
    // the name is "OPEN" and the error is 183.
    const std::size_t colon = value.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == value.size()) {
        return std::nullopt;
    }
    velkaro::worlds::RunLockSetup::Failure failure{std::string(value.substr(0, colon)), 0};
    const std::string_view code = value.substr(colon + 1);
    // The whole remainder must parse: "OPEN:5x" stops at 'x' and is rejected, as is a number
    // outside the error field's range.
    const auto [end, error] =
        std::from_chars(code.data(), code.data() + code.size(), failure.error);
    if (error != std::errc() || end != code.data() + code.size()) {
        return std::nullopt;
    }
    return failure;
}

// Options come in any order around the single world file. --help stops at once and is reported
// through wantsHelp, so main can tell help (status 0) from an error (nullopt with wantsHelp
// false). Each error is explained on std::cerr before nullopt is returned.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string_view>& args,
                                            bool& wantsHelp) {
    CommandLine parsed;
    bool haveWorld = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (arg == "--help" || arg == "-h") {
            wantsHelp = true;
            return std::nullopt;
        }
        if (arg == "--calls") {
            parsed.withCalls = true;
            continue;
        }
        if (arg == "--comparable") {
            parsed.comparable = true;
            continue;
        }
        // These three options take the next argument as their value, even when it begins with '-'.
        if (arg == "--messages" || arg == "--arch" || arg == "--run-lock-fails") {
            if (i + 1 >= args.size()) {
                std::cerr << "velkaro-sim: " << arg << " needs a value\n";
                return std::nullopt;
            }
            const auto value = args[++i];
            if (arg == "--messages") {
                parsed.messageFile = std::string(value);
            } else if (arg == "--run-lock-fails") {
                parsed.runLockFails = ParseLockFailure(value);
                if (!parsed.runLockFails) {
                    std::cerr << "velkaro-sim: --run-lock-fails takes CALL:CODE\n";
                    return std::nullopt;
                }
            } else if (value == "32" || value == "64") {
                parsed.sizes =
                    value == "32" ? velkaro::sim::kRecordSizes32 : velkaro::sim::kRecordSizes64;
            } else {
                // Reached only for --arch with a value other than 32 or 64.
                std::cerr << "velkaro-sim: --arch takes 32 or 64\n";
                return std::nullopt;
            }
            continue;
        }
        // A lone "-" is not treated as an option and is taken as the world file name.
        if (arg.size() > 1 && arg.front() == '-') {
            std::cerr << "velkaro-sim: unknown option " << arg << '\n';
            return std::nullopt;
        }
        // A second non-option argument is an error; it does not replace the first.
        if (haveWorld) {
            std::cerr << "velkaro-sim: give exactly one world file\n";
            return std::nullopt;
        }
        parsed.worldFile = std::string(arg);
        haveWorld = true;
    }
    if (!haveWorld) {
        std::cerr << "velkaro-sim: no world file given\n";
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkaro;
    // Nothing here writes through C stdio, and a large world's transcript is many
    // thousands of lines: unsynchronised, std::cout buffers them itself instead of
    // making a stdio call for every piece of every line.
    std::ios::sync_with_stdio(false);

    // Skips argv[0], the program's own name.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    bool wantsHelp = false;
    const auto commandLine = ParseCommandLine(args, wantsHelp);
    if (wantsHelp) {
        std::cout << kUsage;
        return kExitRan;
    }
    if (!commandLine) {
        std::cerr << kUsage;
        return kExitUsage;
    }

    worlds::World world;
    try {
        // Only JsonError is turned into status 2 here.
        world = worlds::LoadWorldFile(commandLine->worldFile);
    } catch (const worlds::JsonError& error) {
        std::cerr << "velkaro-sim: " << commandLine->worldFile << ": " << error.what() << '\n';
        return kExitBadWorld;
    }

    sim::SimOptions options;
    options.sizes = commandLine->sizes;
    options.recordCalls = commandLine->withCalls;
    if (commandLine->messageFile) {
        try {
            options.texts = scenario::LoadMessageFile(*commandLine->messageFile);
        } catch (const worlds::JsonError& error) {
            std::cerr << "velkaro-sim: " << *commandLine->messageFile << ": " << error.what()
                      << '\n';
            return kExitBadWorld;
        }
    }

    std::unique_ptr<sim::SimRun> run;
    try {
        // The system's lock is the host's, not the world's: the transcript shows the
        // world as its file says.
        worlds::World played = world;
        // The command-line failure goes into the copy that is run only when the world itself says
        // nothing of its lock, neither a hold time nor a failure.
        if (commandLine->runLockFails && !world.runLock.heldUntilMs && !world.runLock.fails) {
            played.runLock.fails = commandLine->runLockFails;
        }
        // options is moved into the run and not used again. Any std::exception while setting up or
        // running counts as a refused world, status 2.
        run = scenario::RunWorld(played, std::move(options));
    } catch (const std::exception& error) {
        std::cerr << "velkaro-sim: " << commandLine->worldFile
                  << ": the simulation refused the world: " << error.what() << '\n';
        return kExitBadWorld;
    }
    // The transcript is written before abortedBy is looked at, so an aborted run still gets its
    // transcript on standard output.
    scenario::WriteTranscript(
        std::cout, world, *run,
        {.withCalls = commandLine->withCalls, .comparable = commandLine->comparable});
    // Flushing first makes a write error show in the stream state checked next, instead of going
    // unnoticed at exit.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "velkaro-sim: cannot write the transcript\n";
        return kExitOutputFailed;
    }
    if (run->abortedBy) {
        std::cerr << "velkaro-sim: the run was aborted: " << *run->abortedBy << '\n';
        return kExitAborted;
    }
    return kExitRan;
}
