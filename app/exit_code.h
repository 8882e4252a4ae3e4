// The exit codes that tell a deployment tool what a run achieved.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velkaro {

enum class ExitCode : std::uint32_t {
    AllSent = 0,
    NoPrinter = 1,
    PrinterFailed = 2,
    LogNotCreated = 3,
    // ERROR_INVALID_PARAMETER, what Windows' own tools end with on a bad command line.
    BadCommandLine = 87,
};

inline constexpr std::array kExitCodes = {ExitCode::AllSent, ExitCode::NoPrinter,
                                          ExitCode::PrinterFailed, ExitCode::LogNotCreated,
                                          ExitCode::BadCommandLine};

constexpr std::string_view ExitCodeMeaning(ExitCode code) {
    switch (code) {
        case ExitCode::AllSent:
            return "every printer found was opened and was sent the whole command";
        case ExitCode::NoPrinter:
            return "no printer was found";
        case ExitCode::PrinterFailed:
            return "at least one printer could not be opened, or did not accept the whole "
                   "command";
        case ExitCode::LogNotCreated:
            return "the log file could not be created or was refused; nothing was sent";
        case ExitCode::BadCommandLine:
            return "bad command line";
    }
    return "unknown";
}

// What happened to the printers so far. A printer counts as served once it was
// opened and took the whole command; its reply does not count, because printers
// need not answer this command.
struct PrinterTally {
    int found = 0;
    int served = 0;

    // A printer still being served when the run was cut short has not been served.
    ExitCode Code() const {
        if (found == 0) {
            return ExitCode::NoPrinter;
        }
        return served == found ? ExitCode::AllSent : ExitCode::PrinterFailed;
    }
};

}  // namespace velkaro
