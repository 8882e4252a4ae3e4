/*
 * Tests of ParseCommandLine and UsageText, driven by tables of argument lists. Each case gives the
 * arguments without the program's own name and states what the parse must give: the action, quiet,
 * the log file, the run mode, the restart flag and the problem text. A trace of the bracketed
 * arguments marks every case, so a failure names its command line. The last test checks the usage
 * text against the program's exit-code table, so any code that UsageText leaves out fails there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace velkaro::testing {
namespace {

using Action = CommandLine::Action;

// The arguments as a trace shows them: each in brackets, so that blanks and empty
// arguments stay visible.
std::string Bracketed(const std::vector<std::string>& args) {
    std::string shown;
    for (const auto& arg : args) {
        // Brackets show an empty argument as [] and keep an argument with a blank in it, such as a
        // log path, visibly one piece, where a plain join would hide both.
        shown += "[" + arg + "]";
    }
    return shown;
}

// One command line of the first table and what its parse must give. quiet and logFile are checked
// for bad lines too: the parse goes on after its first problem, so {"/bogus", "/quiet"} still sets
// quiet, and a second /log keeps the first file name.
struct Case {
    std::vector<std::string> args;
    Action action;
    bool quiet;
    std::optional<std::string> logFile;
    // Part of the problem's text, for a bad command line.
    std::string problem;
};

TEST(CommandLine, ReadsSwitchesTheWindowsWay) {
    // A switch may start with / or - and is matched whatever its case, but only as a whole word,
    // so /quiet:yes and --quiet are unknown. /log takes the next argument as its file name unless
    // that one is empty or starts with / or -: ".\\-dash.log" is a name, "-x" and "/quiet" are
    // not.
    const Case cases[] = {
        {{}, Action::Run, false, std::nullopt, ""},
        {{"/quiet"}, Action::Run, true, std::nullopt, ""},
        {{"-QUIET"}, Action::Run, true, std::nullopt, ""},
        {{"/Quiet", "/quiet"}, Action::Run, true, std::nullopt, ""},
        {{"/log", "run.log"}, Action::Run, false, "run.log", ""},
        {{"-LOG", "C:\\logs\\velkaro run.log", "/quiet"},
         Action::Run,
         true,
         "C:\\logs\\velkaro run.log",
         ""},
        {{"/quiet", "/log", "日志.log"}, Action::Run, true, "日志.log", ""},
        {{"/log", ".\\-dash.log"}, Action::Run, false, ".\\-dash.log", ""},
        {{"/?"}, Action::ShowUsage, false, std::nullopt, ""},
        {{"-?", "/quiet"}, Action::ShowUsage, true, std::nullopt, ""},
        {{"/?", "/log", "x.log"}, Action::ShowUsage, false, "x.log", ""},
        // Whatever else is asked for, a line with a problem is a bad line.
        {{"/?", "/bogus"}, Action::Bad, false, std::nullopt, "Unknown switch: /bogus"},
        {{"/bogus", "/quiet"}, Action::Bad, true, std::nullopt, "Unknown switch: /bogus"},
        {{"/quiet:yes"}, Action::Bad, false, std::nullopt, "Unknown switch: /quiet:yes"},
        {{"--quiet"}, Action::Bad, false, std::nullopt, "Unknown switch: --quiet"},
        {{"/"}, Action::Bad, false, std::nullopt, "Unknown switch: /"},
        {{"quiet"}, Action::Bad, false, std::nullopt, "Unexpected argument: \"quiet\""},
        {{""}, Action::Bad, false, std::nullopt, "Unexpected argument: \"\""},
        {{"/log"}, Action::Bad, false, std::nullopt, "/log needs the name of the log file"},
        {{"/log", ""}, Action::Bad, false, std::nullopt, "/log needs the name of the log file"},
        {{"/LOG", "/quiet"},
         Action::Bad,
         true,
         std::nullopt,
         "/LOG needs the name of the log file"},
        {{"/log", "-x"}, Action::Bad, false, std::nullopt, "/log needs the name of the log file"},
        {{"/log", "a.log", "/log", "b.log"}, Action::Bad, false, "a.log", "/log is given twice"},
        // The first problem is the one named.
        {{"/x", "/y"}, Action::Bad, false, std::nullopt, "Unknown switch: /x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const CommandLine parsed = ParseCommandLine(c.args);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.quiet, c.quiet);
        EXPECT_EQ(parsed.logFile, c.logFile);
        // Any argument at all, even one empty string, makes the run one that reports its outcome;
        // only the bare command line does not, whatever the action.
        EXPECT_EQ(parsed.reportsOutcome, !c.args.empty());
        if (c.action == Action::Bad) {
            // For a bad line only part of the problem's text is matched; a good line must have no
            // problem text at all.
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << parsed.problem;
        } else {
            EXPECT_EQ(parsed.problem, "");
        }
    }
}

TEST(CommandLine, VerifyAndCheckChooseWhatIsDoneWithTheSettingAndRestartGoesOnlyWithVerify) {
    // Here problem is the whole expected text, final period included, and restart is false unless
    // the case says otherwise.
    struct ModeCase {
        std::vector<std::string> args;
        RunMode mode;
        // For a bad command line, the problem's text.
        const char* problem;
        bool restart = false;
    };
    // A clash between /verify and /check names the later switch first, both spelled as typed,
    // while a restart problem always names the restart switch first. The mode stays as the first
    // mode switch set it, and /check.log or .\\check taken as a log name sets no mode.
    const ModeCase cases[] = {
        {{}, RunMode::Send, ""},
        {{"/quiet", "/log", "run.log"}, RunMode::Send, ""},
        {{"/verify"}, RunMode::Verify, ""},
        {{"-VERIFY", "/quiet"}, RunMode::Verify, ""},
        {{"/quiet", "/log", "run.log", "/Verify"}, RunMode::Verify, ""},
        {{"/check"}, RunMode::Check, ""},
        {{"/log", "/check.log", "/quiet"}, RunMode::Send, "/log needs the name of the log file."},
        {{"/log", ".\\check", "-Check"}, RunMode::Check, ""},
        {{"/check", "/CHECK"}, RunMode::Check, ""},
        {{"/check", "/verify"}, RunMode::Check, "/verify cannot be used with /check."},
        {{"-Verify", "/quiet", "/CHECK"}, RunMode::Verify, "/CHECK cannot be used with -Verify."},
        {{"/verify:yes"}, RunMode::Send, "Unknown switch: /verify:yes"},
        {{"/checks"}, RunMode::Send, "Unknown switch: /checks"},
        {{"/verify", "/restart"}, RunMode::Verify, "", true},
        {{"-RESTART", "/quiet", "/Verify"}, RunMode::Verify, "", true},
        {{"/restart", "/verify", "/restart"}, RunMode::Verify, "", true},
        {{"/restart"}, RunMode::Send, "/restart needs /verify.", true},
        {{"/quiet", "/log", "run.log", "-Restart"}, RunMode::Send, "-Restart needs /verify.", true},
        {{"/check", "/restart"}, RunMode::Check, "/restart cannot be used with /check.", true},
        {{"/Restart", "/quiet", "-CHECK"},
         RunMode::Check,
         "/Restart cannot be used with -CHECK.",
         true},
        // A problem earlier on the line is the one named.
        {{"/bogus", "/restart"}, RunMode::Send, "Unknown switch: /bogus", true},
        {{"/verify", "/check", "/restart"},
         RunMode::Verify,
         "/check cannot be used with /verify.",
         true},
        {{"/restart:now", "/verify"}, RunMode::Verify, "Unknown switch: /restart:now"},
        {{"/log", "/restart", "/verify"},
         RunMode::Verify,
         "/log needs the name of the log file.",
         true},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const CommandLine parsed = ParseCommandLine(c.args);
        EXPECT_EQ(parsed.mode, c.mode);
        EXPECT_EQ(parsed.restart, c.restart);
        EXPECT_EQ(parsed.problem, c.problem);
        // The action follows from the problem alone: empty text means Run, any text means Bad.
        EXPECT_EQ(parsed.action, *c.problem == '\0' ? Action::Run : Action::Bad);
    }
}

TEST(CommandLine, UsageNamesEverySwitchAndExitCodeAndABadLineLeadsWithItsProblem) {
    const std::string usage = UsageText(ParseCommandLine({"/?"}));
    EXPECT_EQ(
        usage.rfind("Usage: velkaro.exe [/quiet] [/log FILE] [/verify [/restart]|/check]\n", 0), 0u)
        << usage;
    // Each fragment carries the blank, comma or line feed around it, so it must stand as its own
    // item: ",1 none," cannot match inside "11 none,".
    for (const char* expected : {"\n/quiet ", " /log FILE ", "\n/verify ", " /check ",
                                 "\n/restart ", " 0 ok,", ",1 none,", ",2 failed,", ",3 no log,",
                                 ",4 not zpl,", ",5 time,", ",6 crash,", ",7 busy,", ",87 usage"}) {
        EXPECT_NE(usage.find(expected), std::string::npos) << expected;
    }
    // Every code of the program's table is listed, in the table's order.
    std::size_t at = usage.find("\nExit: ");
    ASSERT_NE(at, std::string::npos);
    for (const ExitCode code : kExitCodes) {
        const std::string item = std::to_string(static_cast<std::uint32_t>(code)) + " " +
                                 std::string(ExitCodeWords(code));
        const std::size_t found = usage.find(item, at);
        EXPECT_NE(found, std::string::npos) << item;
        // The next search starts where this item was found, so a code listed before the one ahead
        // of it in the table is not found.
        at = found;
    }
    EXPECT_NE(usage.back(), '\n');

    const std::string bad = UsageText(ParseCommandLine({"/bogus"}));
    // A bad line's text is its problem, a blank line, then the whole usage text.
    EXPECT_EQ(bad, "Unknown switch: /bogus\n\n" + usage);
}

}  // namespace
}  // namespace velkaro::testing
