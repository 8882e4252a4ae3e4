// The exit codes that tell a deployment tool what a run achieved.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velkaro {

// What a run does with each printer's PnP option: set it (the run without
// /verify or /check), set it and read it back (/verify), or only read it (/check).
enum class RunMode { Send, Verify, Check };

enum class ExitCode : std::uint32_t {
    AllSent = 0,
    NoPrinter = 1,
    PrinterFailed = 2,
    LogNotCreated = 3,
    // Only with /verify or /check: every printer was reached, but not every one
    // said it holds zpl (it kept sending and was not asked, say; with /restart:
    // at the end, or it did not leave the bus or did not come back).
    NotConfirmed = 4,
    // The run with arguments passed its time limit; what was not served by then was not.
    TimeLimit = 5,
    // abort, std::terminate, a stack-protector failure or an unhandled exception.
    UnexpectedStop = 6,
    // Another run with arguments held the machine-wide run lock all the while this
    // run waited for it; nothing was sent.
    AnotherRun = 7,
    // ERROR_INVALID_PARAMETER, what Windows' own tools end with on a bad command line.
    BadCommandLine = 87,
};

inline constexpr std::array kExitCodes = {
    ExitCode::AllSent,        ExitCode::NoPrinter,    ExitCode::PrinterFailed,
    ExitCode::LogNotCreated,  ExitCode::NotConfirmed, ExitCode::TimeLimit,
    ExitCode::UnexpectedStop, ExitCode::AnotherRun,   ExitCode::BadCommandLine};

// A word or two for each code, for the usage text's list: short, so that the
// usage fits Wine's trace whole after the longest problem.
constexpr std::string_view ExitCodeWords(ExitCode code) {
    switch (code) {
        case ExitCode::AllSent:
            return "ok";
        case ExitCode::NoPrinter:
            return "none";
        case ExitCode::PrinterFailed:
            return "failed";
        case ExitCode::LogNotCreated:
            return "no log";
        case ExitCode::NotConfirmed:
            return "not zpl";
        case ExitCode::TimeLimit:
            return "time";
        case ExitCode::UnexpectedStop:
            return "crash";
        case ExitCode::AnotherRun:
            return "busy";
        case ExitCode::BadCommandLine:
            return "usage";
    }
    return "unknown";
}

// `restart`: the run was made with /restart (and so with /verify).
constexpr std::string_view ExitCodeMeaning(ExitCode code, RunMode mode = RunMode::Send,
                                           bool restart = false) {
    switch (code) {
        case ExitCode::AllSent:
            if (restart) {
                return "every printer found said it holds zpl; each one that had to take it "
                       "said so again after its restart";
            }
            if (mode == RunMode::Verify) {
                return "every printer found was sent the whole command and said it holds zpl";
            }
            if (mode == RunMode::Check) {
                return "every printer found said it holds zpl";
            }
            return "every printer found was opened and was sent the whole command";
        case ExitCode::NoPrinter:
            return "no printer was found";
        case ExitCode::PrinterFailed:
            return "at least one printer could not be opened, or did not accept the whole "
                   "command";
        case ExitCode::LogNotCreated:
            return "the log file could not be created or was refused; nothing was sent";
        case ExitCode::NotConfirmed:
            if (restart) {
                return "every printer found took the whole command, but at least one did not "
                       "say it holds zpl, or did not come back from its restart";
            }
            if (mode == RunMode::Check) {
                // A printer that kept sending before the question was reached, not asked.
                return "every printer found was reached, but at least one did not say it holds "
                       "zpl";
            }
            return "every printer found took the whole command, but at least one did not say "
                   "it holds zpl";
        case ExitCode::TimeLimit:
            return "the run was stopped at its time limit of 10 minutes";
        case ExitCode::UnexpectedStop:
            return "the program stopped unexpectedly";
        case ExitCode::AnotherRun:
            return "another run held the lock for 60 s; nothing was sent; try again later";
        case ExitCode::BadCommandLine:
            return "bad command line";
    }
    return "unknown";
}

// What happened to the printers so far. A printer counts as served once it was
// opened and took the whole command (with /check, and with /restart for a printer
// that already holds zpl, the question; with /restart, for any other printer that
// took zpl, also the restart command); its reply does not count, because printers
// need not answer the set command. With /verify or /check a printer counts as
// confirmed once it answered that it holds zpl; with /restart, a printer that was
// restarted only once it said so after coming back.
struct PrinterTally {
    int found = 0;
    int served = 0;
    int confirmed = 0;
    // Whether the run asks the printers for the value (/verify, /check).
    bool asks = false;

    // A printer still being served when the run was cut short has not been served.
    ExitCode Code() const {
        if (found == 0) {
            return ExitCode::NoPrinter;
        }
        if (served != found) {
            return ExitCode::PrinterFailed;
        }
        return asks && confirmed != found ? ExitCode::NotConfirmed : ExitCode::AllSent;
    }
};

}  // namespace velkaro
