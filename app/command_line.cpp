#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace velkaro {

namespace {

bool IsSwitch(std::string_view arg) { return !arg.empty() && (arg[0] == '/' || arg[0] == '-'); }

std::string Lowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine parsed;
    parsed.reportsOutcome = !args.empty();
    bool wantsUsage = false;
    // The switch that chose the mode, as the user spelled it, for the problem's text.
    std::string modeSwitch;
    std::string restartSwitch;
    // The whole line is read even after a problem, so that a /quiet further on
    // still keeps the usage box away from a screen nobody watches.
    auto fail = [&parsed](std::string problem) {
        if (parsed.problem.empty()) {
            parsed.problem = std::move(problem);
        }
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!IsSwitch(arg)) {
            fail("Unexpected argument: \"" + arg + "\".");
            continue;
        }
        const std::string name = Lowered(std::string_view(arg).substr(1));
        if (name == "quiet") {
            parsed.quiet = true;
        } else if (name == "verify" || name == "check") {
            const RunMode mode = name == "verify" ? RunMode::Verify : RunMode::Check;
            if (parsed.mode == RunMode::Send) {
                parsed.mode = mode;
                modeSwitch = arg;
            } else if (parsed.mode != mode) {
                // Setting a value and promising to change nothing cannot both be done.
                fail(arg + " cannot be used with " + modeSwitch + ".");
            }
        } else if (name == "restart") {
            parsed.restart = true;
            restartSwitch = arg;
        } else if (name == "?") {
            wantsUsage = true;
        } else if (name == "log") {
            // A switch in the file's place means the file was left out; a file whose
            // name starts with "-" can still be given as .\-name.
            if (i + 1 == args.size() || args[i + 1].empty() || IsSwitch(args[i + 1])) {
                fail(arg + " needs the name of the log file.");
            } else if (parsed.logFile) {
                fail(arg + " is given twice.");
                ++i;
            } else {
                parsed.logFile = args[++i];
            }
        } else {
            fail("Unknown switch: " + arg);
        }
    }
    // Only a value the printer said it holds is worth a restart, and only /verify
    // sets it and hears it said.
    if (parsed.restart && parsed.mode == RunMode::Check) {
        fail(restartSwitch + " cannot be used with " + modeSwitch + ".");
    } else if (parsed.restart && parsed.mode != RunMode::Verify) {
        fail(restartSwitch + " needs /verify.");
    }
    if (!parsed.problem.empty()) {
        parsed.action = CommandLine::Action::Bad;
    } else if (wantsUsage) {
        parsed.action = CommandLine::Action::ShowUsage;
    }
    return parsed;
}

std::string UsageText(const CommandLine& commandLine) {
    std::string text;
    if (commandLine.action == CommandLine::Action::Bad) {
        text = commandLine.problem + "\n\n";
    }
    // Short enough to read at a glance in a message box, and for Wine's trace to
    // show whole after the longest problem; docs/deploying.md has the rest.
    text +=
        "Usage: velkaro.exe [/quiet] [/log FILE] [/verify [/restart]|/check]\n"
        "/quiet no window; /log FILE record\n"
        "/verify set, read back; /check read only\n"
        "/restart restart if set\n"
        "Exit:";
    // The program's own table, so the list cannot leave a code out.
    for (const ExitCode code : kExitCodes) {
        text += (code == kExitCodes.front() ? " " : ",") +
                std::to_string(static_cast<std::uint32_t>(code)) + " " +
                std::string(ExitCodeWords(code));
    }
    return text;
}

}  // namespace velkaro
