// The program's command line, read the Windows way: switches start with "/" or
// "-", are case-insensitive and may come in any order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit_code.h"

namespace velkaro {

struct CommandLine {
    enum class Action {
        Run,        // do the job
        ShowUsage,  // "/?": show the usage and end
        Bad,        // an argument the program does not understand
    };

    Action action = Action::Run;
    bool quiet = false;
    std::optional<std::string> logFile;
    // /verify or /check; the two exclude each other.
    RunMode mode = RunMode::Send;
    // /restart, only with /verify: a printer that took zpl is restarted, so that it
    // comes back under its new identity, and asked again once it is back.
    bool restart = false;
    // Any argument at all. A run started without one ends with exit code 0 whatever
    // happened, so that a bare start is the same as a click in Explorer.
    bool reportsOutcome = false;
    // For Bad: what is wrong, one sentence naming the argument.
    std::string problem;
};

// args are the arguments after the program's name, UTF-8.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text of the usage message box; for a bad command line, what is wrong
// comes first.
std::string UsageText(const CommandLine& commandLine);

}  // namespace velkaro
