#include <optional>

#include "app/run_record.h"

#include <set>

#include "platform/sim/sim_host.h"
#include "sim_run.h"
#include "test_support.h"

namespace velkaro::testing {
namespace {

inline const std::string kNoPrinterText =
    "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！";

// The names of the device calls the program made, in order.
Lines CallNames(const sim::SimDevices& devices) {
    Lines names;
    for (const auto& call : devices.Calls()) {
        names.emplace_back(call.name);
    }
    return names;
}

Lines Marked(std::string_view mark, const Lines& lines) {
    Lines marked;
    for (const auto& line : lines) {
        marked.push_back(std::string(mark) + line);
    }
    return marked;
}

worlds::InterfaceSetup Unopenable(const std::string& serial) {
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath(serial);
    return gone;
}

worlds::InterfaceSetup Answering(const std::string& serial) {
    return PrinterInterface(serial, {{Filled(40, 0x02), 50}});
}

TEST(UnattendedRun, QuietRunWithoutAPrinterShowsNothingWaitsForNothingAndRecordsTheBox) {
    worlds::InterfaceSetup mouse;
    mouse.path = OtherDevicePath("m");
    ProgramRun run(WorldOf({mouse}));
    run.Run({"/quiet", "/log", "run.log"});

    EXPECT_FALSE(run.window.EverShown());
    EXPECT_TRUE(run.window.MessageBoxes().empty());
    const Lines calls = CallNames(run.sim);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep"), 0) << "no final wait";
    EXPECT_EQ(run.sim.NowMs(), 0u);
    EXPECT_TRUE(run.window.Terminated());
    EXPECT_EQ(run.window.ExitCode(), 1u);
    EXPECT_EQ(run.Status().size(), 8u) << "discovery reports the mouse as it would with a window";
    EXPECT_EQ(run.Record(), Concat({{kHeader},
                                    Marked(kRecordStatusLogMark, run.Status()),
                                    {"message box: " + kNoPrinterText},
                                    {"exit code 1: no printer was found"}}));
}

TEST(UnattendedRun, QuietRunRecordsBothListsInTheOrderTheLinesWereAdded) {
    ProgramRun run(WorldOf({Answering("answers"), PrinterInterface("silent"), Unopenable("gone")}));
    run.Run({"/QUIET", "-Log", "run.log"});

    EXPECT_FALSE(run.window.EverShown());
    EXPECT_TRUE(run.window.MessageBoxes().empty());
    EXPECT_EQ(run.window.ExitCode(), 2u);
    EXPECT_EQ(run.Printers(), (Lines{"Printer  0", "Printer  1", "Printer  2"}));

    const Lines record = run.Record();
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record.front(), kHeader);
    EXPECT_EQ(record.back(),
              "exit code 2: at least one printer could not be opened, or did not accept the "
              "whole command");
    Lines status;
    Lines printers;
    Lines boxes;
    std::vector<std::size_t> printerAt;
    for (std::size_t i = 1; i + 1 < record.size(); ++i) {
        const std::string& line = record[i];
        if (line.rfind(kRecordStatusLogMark, 0) == 0) {
            status.push_back(line.substr(kRecordStatusLogMark.size()));
        } else if (line.rfind(kRecordPrinterListMark, 0) == 0) {
            printers.push_back(line.substr(kRecordPrinterListMark.size()));
            printerAt.push_back(status.size());
        } else if (line.rfind(kRecordMessageBoxMark, 0) == 0) {
            boxes.push_back(line.substr(kRecordMessageBoxMark.size()));
        } else {
            ADD_FAILURE() << "unmarked line: " << line;
        }
    }
    EXPECT_EQ(status, run.Status());
    EXPECT_EQ(printers, run.Printers());
    EXPECT_EQ(boxes, Lines{"Error writing"}) << "the box the unopenable printer would show";
    // Discovery reports all three interfaces before the first printer is listed,
    // and each printer is listed just before its opens are reported.
    ASSERT_EQ(printerAt.size(), 3u);
    for (const std::size_t at : printerAt) {
        ASSERT_LT(at + 1, status.size());
        EXPECT_EQ(status[at + 1], "CreateFile, ReadHandle");
    }
    EXPECT_EQ(printerAt[0], 24u);
}

TEST(UnattendedRun, ExitCodeSaysWhatHappenedToThePrinters) {
    worlds::InterfaceSetup failingWrite = Answering("w");
    failingWrite.printer->failingWrites = {0};
    worlds::InterfaceSetup lateReply = PrinterInterface("late", {{Filled(40, 0x02), 5000}});
    worlds::InterfaceSetup shortWrite = Answering("half");
    shortWrite.printer->shortWrites = {{0, 20}};
    struct Case {
        const char* name;
        std::vector<worlds::InterfaceSetup> interfaces;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"nothing on the bus", {}, 1},
        {"another vendor only", {worlds::InterfaceSetup{OtherDevicePath("k"), 1, {}, 0, {}, 2}}, 1},
        {"one answering", {Answering("a")}, 0},
        {"a printer that never answers", {PrinterInterface("s")}, 0},
        {"a reply after the wait", {lateReply}, 0},
        {"two answering", {Answering("a"), Answering("b")}, 0},
        {"an unopenable printer", {Unopenable("gone")}, 2},
        {"a failing write", {failingWrite}, 2},
        {"a write that took 20 of the 40 bytes", {shortWrite}, 2},
        {"a failure after a success", {Answering("a"), Unopenable("gone")}, 2},
        {"a failure before a success", {Unopenable("gone"), Answering("a")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run(WorldOf(c.interfaces));
        run.Run({"/quiet"});
        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_TRUE(run.host.Files().empty()) << "no /log, no file";
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

// A printer that answers the set command 50 ms after it and holds device.pnp_option
// at `value` (no such setting for "?"), which a set command changes only if it
// `takes` it; asked, it answers 20 ms later.
worlds::InterfaceSetup Holding(const std::string& serial, const std::string& value,
                               bool takes = false) {
    worlds::InterfaceSetup device = PrinterInterface(serial, {{Filled(40, 0x02), 50}});
    if (value != "?") {
        device.printer->settings = {{"device.pnp_option", value}};
    }
    device.printer->ignoresSetvar = !takes;
    device.printer->answerDelayMs = 20;
    return device;
}

// Under /check nothing answers a set command: the only reply is the answer.
worlds::InterfaceSetup AnsweringTheQuestion(const std::string& serial, const std::string& value) {
    worlds::InterfaceSetup device = Holding(serial, value);
    device.printer->replies.clear();
    return device;
}

// The question, twice, in one frame.
const std::string kQueryFrameHex =
    "0A 21 20 55 31 20 67 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F 70 74 69 6F "
    "6E 22 0A 21 20 55 31 20 67 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F 70 74 "
    "69 6F 6E 22 0A";

// The record's outcome lines are `outcomes`, and it ends with `last`, whose code
// is the exit code.
void ExpectOutcomes(const ProgramRun& run, const Lines& outcomes, const std::string& last) {
    const Lines record = run.Record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back(), last);
    EXPECT_EQ(run.window.ExitCode(), static_cast<std::uint32_t>(std::stoul(last.substr(10))));
    Lines found;
    for (const auto& line : record) {
        if (line.rfind(kRecordOutcomeMark, 0) == 0) {
            found.push_back(line.substr(kRecordOutcomeMark.size()));
        }
    }
    EXPECT_EQ(found, outcomes);
}

// Hex of each write the first printer received, "(none)" for an empty one.
Lines FirstPrintersWrites(const ProgramRun& run) {
    Lines writes;
    if (!run.sim.Printers().empty()) {
        for (const auto& write : run.sim.Printers()[0].writes) {
            writes.push_back(write.bytes.empty() ? "(none)" : Hex(write.bytes));
        }
    }
    return writes;
}

TEST(UnattendedRun, VerifyAndCheckAskEachPrinterAndSayInTheCodeAndTheRecordWhatItHolds) {
    worlds::InterfaceSetup questionFails = AnsweringTheQuestion("q", "zpl");
    questionFails.printer->failingWrites = {0};
    worlds::InterfaceSetup secondWriteFails = Holding("w", "zpl");
    secondWriteFails.printer->failingWrites = {1};
    worlds::InterfaceSetup commandFails = Holding("c", "zpl", true);
    commandFails.printer->failingWrites = {0};
    worlds::InterfaceSetup commandShort = Holding("c", "zpl", true);
    commandShort.printer->shortWrites = {{0, 10}};
    const std::string verify =
        "exit code 4: every printer found took the whole command, but at "
        "least one did not say it holds zpl";
    const std::string failed =
        "exit code 2: at least one printer could not be opened, or did "
        "not accept the whole command";
    struct Case {
        const char* name;
        const char* mode;
        std::vector<worlds::InterfaceSetup> interfaces;
        Lines outcomes;
        std::string last;
        // Hex of each write the first printer received.
        Lines writes;
    };
    const Case cases[] = {
        {"a printer that takes the setting",
         "/verify",
         {Holding("a", "epl", true)},
         {"Printer  0: holds zpl"},
         "exit code 0: every printer found was sent the whole command and said it holds zpl",
         {kPnpFrameHex, kQueryFrameHex}},
        {"a printer that keeps another value",
         "/verify",
         {Holding("a", "epl")},
         {"Printer  0: holds \"epl\""},
         verify,
         {kPnpFrameHex, kQueryFrameHex}},
        // Only the whole value counts: neither more characters nor other bytes after it.
        {"a printer that holds a longer value",
         "/verify",
         {Holding("a", "zpl2")},
         {"Printer  0: holds \"zpl2\""},
         verify,
         {kPnpFrameHex, kQueryFrameHex}},
        {"a printer that holds the value and a line end",
         "/verify",
         {Holding("a", "zpl\r\n")},
         {"Printer  0: holds \"zpl<0D><0A>\""},
         verify,
         {kPnpFrameHex, kQueryFrameHex}},
        // A printer that did not take the whole set command is not asked.
        {"a printer whose command write fails",
         "/verify",
         {commandFails},
         {"Printer  0: not asked"},
         failed,
         {"(none)"}},
        {"a printer that takes only part of the command",
         "/verify",
         {commandShort},
         {"Printer  0: not asked"},
         failed,
         {"0A 21 20 55 31 20 73 65 74 76"}},
        {"a printer that answers an unknown name",
         "/verify",
         {Holding("a", "?")},
         {"Printer  0: holds \"?\""},
         verify,
         {kPnpFrameHex, kQueryFrameHex}},
        {"a printer that never answers",
         "/verify",
         {ScriptedPrinter("s")},
         {"Printer  0: no answer"},
         verify,
         {kPnpFrameHex, kQueryFrameHex}},
        {"a printer that takes the command but not the question",
         "/verify",
         {secondWriteFails},
         {"Printer  0: not asked"},
         verify,
         {kPnpFrameHex, "(none)"}},
        {"a printer that takes it and one that cannot be opened",
         "/verify",
         {Holding("a", "zpl"), Unopenable("gone")},
         {"Printer  0: holds zpl", "Printer  1: not asked"},
         failed,
         {kPnpFrameHex, kQueryFrameHex}},
        {"no printer", "/verify", {}, {}, "exit code 1: no printer was found", {}},
        {"a printer at zpl",
         "/check",
         {AnsweringTheQuestion("a", "zpl")},
         {"Printer  0: holds zpl"},
         "exit code 0: every printer found said it holds zpl",
         {kQueryFrameHex}},
        {"a printer at another value and one at zpl",
         "/check",
         {AnsweringTheQuestion("a", "epl"), AnsweringTheQuestion("b", "zpl")},
         {"Printer  0: holds \"epl\"", "Printer  1: holds zpl"},
         "exit code 4: every printer found was reached, but at least one did not say it holds zpl",
         {kQueryFrameHex}},
        {"a printer that never answers the question",
         "/check",
         {ScriptedPrinter("s")},
         {"Printer  0: no answer"},
         "exit code 4: every printer found was reached, but at least one did not say it holds zpl",
         {kQueryFrameHex}},
        {"a printer that does not take the question",
         "/check",
         {questionFails},
         {"Printer  0: not asked"},
         failed,
         {"(none)"}},
        {"a printer that cannot be opened",
         "/check",
         {Unopenable("gone")},
         {"Printer  0: not asked"},
         failed,
         {}},
        // Without /verify or /check nothing is asked and nothing new is recorded.
        {"a plain quiet run",
         "/quiet",
         {Holding("a", "zpl")},
         {},
         "exit code 0: every printer found was opened and was sent the whole command",
         {kPnpFrameHex}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run(WorldOf(c.interfaces));
        run.Run({c.mode, "/quiet", "/log", "run.log"});

        ExpectOutcomes(run, c.outcomes, c.last);
        EXPECT_EQ(FirstPrintersWrites(run), c.writes);
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

// Keeps every interface off the bus for the run's enumerations after discovery
// (the looks for restarted printers) up to look `away`. From the look after it on,
// the bus shows them again.
void OffTheBusForLooks(ProgramRun& run, int away) {
    auto enumerations = std::make_shared<int>(0);
    ON_CALL(run.devices, SetupDiGetClassDevsA)
        .WillByDefault([&run, enumerations](const platform::Guid& guid, std::uint32_t flags) {
            ++*enumerations;
            return run.sim.SetupDiGetClassDevsA(guid, flags);
        });
    ON_CALL(run.devices, SetupDiEnumDeviceInterfaces)
        .WillByDefault([&run, enumerations, away](platform::Handle set, const platform::Guid& guid,
                                                  std::uint32_t index,
                                                  platform::DeviceInterfaceData& data) {
            if (*enumerations > 1 && *enumerations <= 1 + away) {
                return false;
            }
            return run.sim.SetupDiEnumDeviceInterfaces(set, guid, index, data);
        });
}

// A printer at epl that takes the setting and obeys the restart command: it leaves
// the bus 200 ms after it and is away `awayMs` (never without), keeping the
// setting or not.
worlds::InterfaceSetup Restarting(const std::string& serial, std::optional<std::uint32_t> awayMs,
                                  bool keepsSettings = true) {
    worlds::InterfaceSetup device = Holding(serial, "epl", true);
    device.printer->restart = worlds::PrinterSetup::Restart{awayMs, keepsSettings};
    return device;
}

TEST(UnattendedRun, RestartSetsOnlyWhereNeededRestartsWhatTookZplAndAsksAgainOnceItIsBack) {
    worlds::InterfaceSetup restartRefused = Holding("r", "epl", true);
    restartRefused.printer->failingWrites = {3};
    worlds::InterfaceSetup unendingRead = ScriptedPrinter("u");
    unendingRead.printer->cancelNeverEnds = true;
    const std::string confirmed =
        "exit code 0: every printer found said it holds zpl; each one that had to take it "
        "said so again after its restart";
    const std::string notConfirmed =
        "exit code 4: every printer found took the whole command, but at least one did not "
        "say it holds zpl, or did not come back from its restart";
    const std::string failed =
        "exit code 2: at least one printer could not be opened, or did not accept the whole "
        "command";
    const Lines restartedFrames = {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex, kRestartFrameHex,
                                   kQueryFrameHex};
    struct Case {
        const char* name;
        std::vector<worlds::InterfaceSetup> interfaces;
        Lines outcomes;
        std::string last;
        // Hex of each write the first printer received.
        Lines writes;
        // How many lines of the wait say how many printers are back: one a second, and
        // one at the end when the count changed since.
        int looks;
    };
    const Case cases[] = {
        // Back 1200 ms after the command, seen within the wait's second second.
        {"a printer at epl that takes zpl, restarts and is back",
         {Restarting("a", 1000)},
         {"Printer  0: restarted, holds zpl"},
         confirmed,
         restartedFrames,
         2},
        {"a printer at zpl is asked and left alone",
         {Holding("a", "zpl", true)},
         {"Printer  0: holds zpl"},
         confirmed,
         {kQueryFrameHex},
         0},
        // It took the command, but no look saw it leave: the PC never saw it restart.
        {"a printer that ignores the restart command",
         {Holding("a", "epl", true)},
         {"Printer  0: holds zpl, but did not leave the bus within 60 seconds"},
         notConfirmed,
         {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex, kRestartFrameHex},
         60},
        {"a printer that never comes back",
         {Restarting("a", std::nullopt)},
         {"Printer  0: did not come back within 60 seconds"},
         notConfirmed,
         {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex, kRestartFrameHex},
         60},
        {"a printer that comes back at epl",
         {Restarting("a", 1000, false)},
         {"Printer  0: restarted, holds \"epl\""},
         notConfirmed,
         restartedFrames,
         2},
        {"a printer that keeps epl is not restarted",
         {Holding("a", "epl")},
         {"Printer  0: holds \"epl\""},
         notConfirmed,
         {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex},
         0},
        {"a printer that never answers is not restarted",
         {ScriptedPrinter("s")},
         {"Printer  0: no answer"},
         notConfirmed,
         {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex},
         0},
        {"a printer that does not take the restart command",
         {restartRefused},
         {"Printer  0: holds zpl, but did not take the restart command"},
         failed,
         {kQueryFrameHex, kPnpFrameHex, kQueryFrameHex, "(none)"},
         0},
        {"a printer that cannot be opened",
         {Unopenable("gone")},
         {"Printer  0: not asked"},
         failed,
         {},
         0},
        // The read that looks for what the printer sent before the first question
        // stays the system's: nothing is asked, the set command goes out, but no
        // reply is read and nothing more is asked.
        {"a printer whose read before the question never ends",
         {unendingRead},
         {"Printer  0: not asked"},
         notConfirmed,
         {kPnpFrameHex},
         0},
        // Every outcome line follows the wait, in printer order.
        {"a printer at epl and one at zpl",
         {Restarting("a", 1000), Holding("b", "zpl", true)},
         {"Printer  0: restarted, holds zpl", "Printer  1: holds zpl"},
         confirmed,
         restartedFrames,
         2},
        // The one at zpl comes first: the restarted one's line has its own number.
        {"a printer at zpl and one at epl",
         {Holding("a", "zpl", true), Restarting("b", 1000)},
         {"Printer  0: holds zpl", "Printer  1: restarted, holds zpl"},
         confirmed,
         {kQueryFrameHex},
         2},
        // Back at different looks: the wait goes on until the second is back too.
        {"two printers restarted, back four seconds apart",
         {Restarting("a", 1000), Restarting("b", 5000)},
         {"Printer  0: restarted, holds zpl", "Printer  1: restarted, holds zpl"},
         confirmed,
         restartedFrames,
         -1},
        {"no printer", {}, {}, "exit code 1: no printer was found", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run(WorldOf(c.interfaces));
        run.Run({"/verify", "/restart", "/quiet", "/log", "run.log"});

        ExpectOutcomes(run, c.outcomes, c.last);
        EXPECT_EQ(FirstPrintersWrites(run), c.writes);
        const Lines status = run.Status();
        const auto looks = std::count_if(status.begin(), status.end(), [](const std::string& line) {
            return line.rfind("After ", 0) == 0;
        });
        if (c.looks >= 0) {
            EXPECT_EQ(looks, c.looks);
        } else {
            EXPECT_GT(looks, 0);
        }
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

// A look is made every 100 ms, so any absence longer than that is seen; a shorter
// one between two looks is not, and the printer is then not counted as restarted.
TEST(UnattendedRun, AnAbsenceLongerThanTheTimeBetweenTwoLooksIsSeen) {
    struct Case {
        std::uint32_t leaveMs;
        std::uint32_t awayMs;
        const char* outcome;
    };
    // The wait starts with the restart command; the looks come 100, 200, ... ms after.
    const Case cases[] = {
        {150, 101, "Printer  0: restarted, holds zpl"},
        {250, 150, "Printer  0: restarted, holds zpl"},
        {399, 102, "Printer  0: restarted, holds zpl"},
        {1000, 5000, "Printer  0: restarted, holds zpl"},
        {110, 80, "Printer  0: holds zpl, but did not leave the bus within 60 seconds"},
        {230, 50, "Printer  0: holds zpl, but did not leave the bus within 60 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.leaveMs) + " ms to leave, " + std::to_string(c.awayMs) +
                     " ms away");
        worlds::InterfaceSetup device = Restarting("a", c.awayMs);
        device.printer->restart->leaveMs = c.leaveMs;
        ProgramRun run(WorldOf({device}));
        run.Run({"/verify", "/restart", "/quiet", "/log", "run.log"});
        const Lines record = run.Record();
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record[record.size() - 2], std::string("outcome: ") + c.outcome);
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

// A look whose enumeration fails is reported and says nothing of the printers.
TEST(UnattendedRun, AFailedLookIsReportedAndCountsNeitherAsGoneNorAsBack) {
    worlds::WorldSetup world = WorldOf({Restarting("a", 1000)});
    // Call 0 is the discovery; look N, N * 100 ms after the restart command, is call N.
    // The printer leaves at 200 ms and is back at 1200 ms: the looks at those moments
    // fail, and the next ones see it gone and back.
    world.failingClassDevs = {{2, platform::kErrorAccessDenied},
                              {12, platform::kErrorAccessDenied}};
    ProgramRun run(world);
    run.Run({"/verify", "/restart", "/quiet", "/log", "run.log"});

    const Lines status = run.Status();
    EXPECT_EQ(std::count(status.begin(), status.end(),
                         "Looking for the printers failed: Access is denied. (error 5)"),
              2);
    ExpectOutcomes(run, {"Printer  0: restarted, holds zpl"},
                   "exit code 0: every printer found said it holds zpl; each one that had to "
                   "take it said so again after its restart");
}

// A printer that is back but cannot be opened yet is tried again once a second; one
// that never opens is not served, as on the first pass.
TEST(UnattendedRun, APrinterThatIsBackIsTriedAgainUntilItOpens) {
    struct Case {
        std::set<std::uint32_t> failingOpens;
        const char* outcome;
        std::uint32_t code;
    };
    std::set<std::uint32_t> all;
    for (std::uint32_t open = 2; open < 400; ++open) {
        all.insert(open);
    }
    const Case cases[] = {
        {{2}, "Printer  0: restarted, holds zpl", 0},
        {{2, 3, 4, 5, 6}, "Printer  0: restarted, holds zpl", 0},
        {all, "Printer  0: restarted, not asked", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        worlds::InterfaceSetup device = Restarting("a", 1000);
        device.printer->failingOpens = c.failingOpens;
        ProgramRun run(WorldOf({device}));
        run.Run({"/verify", "/restart", "/quiet", "/log", "run.log"});
        const Lines record = run.Record();
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record[record.size() - 2], std::string("outcome: ") + c.outcome);
        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

TEST(UnattendedRun, ARestartShowsInTheStatusLogFromTheCommandToTheQuestionAfterTheReturn) {
    ProgramRun run(WorldOf({Restarting("a", 1000)}));
    run.Run({"/verify", "/restart", "/quiet"});

    EXPECT_EQ(run.window.ExitCode(), 0u);
    const Lines status = run.Status();
    const auto restart = std::find(status.begin(), status.end(), "Asking the printer to restart");
    ASSERT_NE(restart, status.end());
    // Calls that succeed leave the code of the answer's pending read in place. The
    // printer leaves 200 ms after the command and is back 1000 ms later, within the
    // wait's second second.
    const Lines expected = Concat({
        {"Asking the printer to restart", "Sending 27 bytes to printer.  Please wait...."},
        Report("WriteFile", kTextIoPending),
        {"Success: Total Bytes Written: 27 out of 27"},
        Report("CancelWriteIO", kTextIoPending),
        Report("CancelReadIO", kTextIoPending),
        {"Waiting up to 60 seconds for 1 restarted printer(s) to come back",
         "After 1 s: 0 of 1 restarted printer(s) back", "Printer  0 is back"},
        Report("CreateFile, ReadHandle", kTextSuccess),
        Report("CreateFile, WriteHandle", kTextSuccess),
        {"Asking the printer for device.pnp_option"},
        // The look before the question: one read, waited for 50 ms and cancelled.
        Report("ReadFile", kTextIoPending),
        Report("WaitForSingleObject", kTextIoPending),
        {"Sending 65 bytes to printer.  Please wait...."},
        Report("WriteFile", kTextSuccess),
    });
    ASSERT_GE(static_cast<std::size_t>(status.end() - restart), expected.size());
    EXPECT_EQ(Lines(restart, restart + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(status.back(), "After 1 s: 1 of 1 restarted printer(s) back");
    EXPECT_NE(std::find(status.begin(), status.end(), "Value of device.pnp_option: \"zpl\""),
              status.end());
    // The looks themselves report nothing of the interfaces they find.
    EXPECT_EQ(std::count(status.begin(), status.end(), "  Device pathname: "), 1);

    // The restart's handles are closed once, and the return opens new ones.
    const auto& calls = run.sim.Calls();
    std::vector<std::uint64_t> closed;
    for (const auto& call : calls) {
        if (call.name == "CloseHandle" && call.args[0] != 0) {
            closed.push_back(call.args[0]);
        }
    }
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(std::adjacent_find(closed.begin(), closed.end()), closed.end())
        << "no handle is closed twice";
}

TEST(UnattendedRun, ClosingTheWindowWhileWaitingForARestartedPrinterEndsWithCodeFour) {
    ProgramRun run(WorldOf({Holding("a", "epl", true)}));
    OffTheBusForLooks(run, 1000);
    // The first call is the one that shows the window; the next comes after the first look.
    run.window.CloseDuringProcessMessages(1);
    run.Run({"/verify", "/restart", "/log", "run.log"});

    EXPECT_TRUE(run.window.Closed());
    EXPECT_EQ(run.window.ExitCode(), 4u) << "restarted, but not yet said to hold zpl";
    const Lines record = run.Record();
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[record.size() - 2], kRecordWindowClosedLine);
    EXPECT_EQ(record.back(),
              "exit code 4: every printer found took the whole command, but at least one did not "
              "say it holds zpl, or did not come back from its restart");
    const Lines status = run.Status();
    EXPECT_EQ(std::count_if(status.begin(), status.end(),
                            [](const std::string& line) { return line.rfind("After ", 0) == 0; }),
              1);
    EXPECT_TRUE(run.sim.Violations().empty());
}

TEST(UnattendedRun, EachOutcomeLineFollowsItsPrintersStatusLines) {
    ProgramRun run(WorldOf({Holding("a", "zpl"), ScriptedPrinter("s")}));
    run.Run({"/verify", "/log", "run.log"});

    const Lines record = run.Record();
    const auto first = std::find(record.begin(), record.end(), "outcome: Printer  0: holds zpl");
    const auto second = std::find(record.begin(), record.end(), "outcome: Printer  1: no answer");
    ASSERT_NE(first, record.end());
    ASSERT_NE(second, record.end());
    EXPECT_EQ(*(first - 1), "status log: Value of device.pnp_option: \"zpl\"");
    EXPECT_EQ(*(first + 1), "printer list: Printer  1");
    EXPECT_EQ(*(second - 1), "status log: No value of device.pnp_option came back");
    EXPECT_EQ(*(second + 1),
              "exit code 4: every printer found took the whole command, but at "
              "least one did not say it holds zpl");
    EXPECT_TRUE(run.window.EverShown()) << "/verify alone keeps the window";
    // The first: its reply is there after the 100 ms pause, a look of 50 ms before
    // the question, its answers 20 ms after the question. The printer that never
    // answers: 100 + 600 ms for its reply, which may still come and gets 100 ms
    // before the question, 2000 ms for the answer. Then the final wait.
    EXPECT_EQ(run.sim.NowMs(),
              100u + kEarlierOutputSliceMs + 20u + 700u + kEarlierOutputWaitMs + 2000u + 2000u);
}

TEST(UnattendedRun, LogWithoutQuietKeepsTheWindowTheBoxAndTheWaitAndRecordsThem) {
    ProgramRun run(WorldOf({}));
    run.Run({"/log", "run.log"});

    EXPECT_TRUE(run.window.EverShown());
    ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
    EXPECT_EQ(run.window.MessageBoxes()[0].atMs, 2000u);
    EXPECT_EQ(run.window.ExitCode(), 1u);
    EXPECT_EQ(run.Record(), Concat({{kHeader},
                                    {"message box: " + kNoPrinterText},
                                    {"exit code 1: no printer was found"}}));
}

TEST(UnattendedRun, StartedWithoutArgumentsTheRunIsTheRunOfTheWindowAlone) {
    const worlds::WorldSetup world =
        WorldOf({Answering("answers"), PrinterInterface("silent"), Unopenable("gone")});
    ProgramRun withHost(world);
    withHost.Run({});
    ProgramRun plain(world);
    plain.Run();

    EXPECT_EQ(withHost.Status(), plain.Status());
    EXPECT_EQ(withHost.Printers(), plain.Printers());
    EXPECT_EQ(withHost.window.MessageBoxes().size(), plain.window.MessageBoxes().size());
    EXPECT_EQ(CallNames(withHost.sim), CallNames(plain.sim));
    EXPECT_EQ(withHost.window.Events().size(), plain.window.Events().size());
    EXPECT_EQ(withHost.sim.NowMs(), plain.sim.NowMs());
    EXPECT_EQ(withHost.window.ExitCode(), 0u) << "a printer failed, but nobody asked";
    EXPECT_TRUE(withHost.host.Files().empty());
}

TEST(UnattendedRun, ALogFileThatCannotBeCreatedStopsTheRunBeforeAnythingIsOpened) {
    struct Case {
        std::vector<std::string> args;
        bool boxShown;
    };
    for (const Case& c : {Case{{"/log", "C:\\missing\\run.log"}, true},
                          Case{{"/quiet", "/log", "C:\\missing\\run.log"}, false}}) {
        SCOPED_TRACE(c.boxShown ? "with the window" : "quiet");
        sim::HostSetup host;
        host.createFileError = 3;
        ProgramRun run(WorldOf({Answering("a")}), host);
        run.Run(c.args);

        EXPECT_EQ(run.window.ExitCode(), 3u);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_EQ(CallNames(run.sim), Lines{"FormatMessageA"})
            << "only the reason's text is looked up; nothing is found, opened or sent";
        EXPECT_TRUE(run.sim.Printers().at(0).writes.empty());
        EXPECT_TRUE(run.Status().empty());
        if (c.boxShown) {
            ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
            EXPECT_EQ(run.window.MessageBoxes()[0].text,
                      "The log file \"C:\\missing\\run.log\" cannot be created: The system "
                      "cannot find the path specified. (error 3)\nNothing was sent to any "
                      "printer.");
        } else {
            EXPECT_TRUE(run.window.MessageBoxes().empty());
        }
    }
}

// The rule for every moment another run lets go: a run with arguments that finds the
// lock held waits for it up to 60 s from the moment it looked, takes it the moment it is
// let go (a release at the 60th second still counts), and only then looks for printers;
// otherwise it sends nothing and ends with 7. A run without arguments never waits.
TEST(UnattendedRun, ASecondRunWaitsForTheRunLockUpTo60SecondsAndOtherwiseEndsWithSeven) {
    const std::string waiting =
        "Another run of Velkaro holds the run lock; waiting up to 60 seconds for it";
    struct Case {
        std::uint64_t heldUntilMs;
        bool withArguments;
        // When the printer got the command and its reply read started; none: never.
        std::optional<std::uint64_t> sentAtMs;
        std::uint32_t exitCode;
    };
    for (const Case& c : {
             Case{0, true, 0, 0},
             Case{1, true, 1, 0},
             Case{30000, true, 30000, 0},
             Case{59999, true, 59999, 0},
             Case{60000, true, 60000, 0},
             Case{60001, true, std::nullopt, 7},
             Case{worlds::RunLockSetup::kForEver, true, std::nullopt, 7},
             Case{worlds::RunLockSetup::kForEver, false, 0, 0},
         }) {
        SCOPED_TRACE("held until " + std::to_string(c.heldUntilMs) +
                     (c.withArguments ? " ms, a run with arguments" : " ms, without arguments"));
        sim::HostSetup host;
        host.runLock.heldUntilMs = c.heldUntilMs;
        ProgramRun run(WorldOf({Answering("a")}), host);
        if (c.withArguments) {
            run.Run({"/quiet", "/log", "run.log"});
        } else {
            run.Run();
        }

        EXPECT_EQ(run.window.ExitCode(), c.exitCode);
        const auto& writes = run.sim.Printers().at(0).writes;
        if (!c.sentAtMs) {
            EXPECT_TRUE(writes.empty()) << "nothing is sent without the lock";
            EXPECT_EQ(run.sim.Printers().at(0).opens, 0u);
            EXPECT_EQ(run.sim.NowMs(), 60000u) << "it waited 60 s, not longer";
            EXPECT_EQ(run.Status(),
                      (Lines{waiting,
                             "The other run still held the run lock after 60 seconds; "
                             "nothing was sent"}));
            const Lines record = run.Record();
            ASSERT_FALSE(record.empty());
            EXPECT_EQ(record.back(),
                      "exit code 7: another run held the lock for 60 s; nothing was sent; try "
                      "again later");
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        // The read starts right after the write, with no time between.
        ASSERT_FALSE(run.sim.Printers().at(0).reads.empty());
        EXPECT_EQ(run.sim.Printers().at(0).reads[0].startedAtMs, *c.sentAtMs);
        const Lines status = run.Status();
        ASSERT_FALSE(status.empty());
        if (*c.sentAtMs > 0) {
            ASSERT_GE(status.size(), 2u);
            EXPECT_EQ(status[0], waiting);
            EXPECT_EQ(status[1], "The other run let go of the run lock; this run holds it now");
        } else {
            EXPECT_EQ(status[0], "  DeviceInfoSet for device #0: ") << "no lock line";
        }
    }
}

TEST(UnattendedRun, WithoutARunLockToBeHadTheRunSaysWhyAndGoesOn) {
    struct Case {
        const char* call;
        std::uint32_t error;
        const char* why;
    };
    const Case cases[] = {
        {"CreatePrivateNamespaceW", 5, ": Access is denied. (error 5)"},
        {"CreateBoundaryDescriptorW", 0, " without an error code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        sim::HostSetup host;
        host.runLock.fails.emplace();
        host.runLock.fails->call = c.call;
        host.runLock.fails->error = c.error;
        ProgramRun run(WorldOf({Answering("a")}), host);
        run.Run({"/quiet", "/log", "run.log"});

        EXPECT_EQ(run.window.ExitCode(), 0u) << "nothing that worked fails for want of the lock";
        EXPECT_EQ(run.sim.Printers().at(0).writes.size(), 1u);
        const Lines status = run.Status();
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status[0], "No run lock: " + std::string(c.call) + " failed" + c.why +
                                 "; this run goes on without it, and another run may serve the "
                                 "printers at the same time");
    }
}

TEST(UnattendedRun, ARefusedLogFileStopsTheRunNamingThePathAndTheReason) {
    struct Case {
        platform::FileRefusal refusal;
        const char* path;
        const char* box;
    };
    const Case cases[] = {
        {platform::FileRefusal::NotADiskFile, "NUL",
         "The log file \"NUL\" is refused: it is a device or a pipe, not a file on a disk or a "
         "share.\nNothing was sent to any printer."},
        {platform::FileRefusal::ThroughLink, "C:\\ProgramData\\Velkaro\\velkaro.log",
         "The log file \"C:\\ProgramData\\Velkaro\\velkaro.log\" is refused: the file or a "
         "folder of its path is a link or a mount point, which could lead the record into "
         "another file.\nNothing was sent to any printer."},
        {platform::FileRefusal::SeveralNames, "run.log",
         "The log file \"run.log\" is refused: the file has other names (hard links), so "
         "writing it would change another file too.\nNothing was sent to any printer."},
        {platform::FileRefusal::OtherOwner, "C:\\velkaro\\run.log",
         "The log file \"C:\\velkaro\\run.log\" is refused: the file belongs to another "
         "account (neither this one, nor Administrators, nor SYSTEM), which could read or "
         "change the record.\nNothing was sent to any printer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sim::HostSetup host;
        host.fileRefusal = c.refusal;
        ProgramRun run(WorldOf({Answering("a")}), host);
        run.Run({"/log", c.path});

        EXPECT_EQ(run.window.ExitCode(), 3u);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_TRUE(run.sim.Calls().empty()) << "nothing is found, opened or sent";
        EXPECT_TRUE(run.host.Files().empty());
        ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
        EXPECT_EQ(run.window.MessageBoxes()[0].text, c.box);
    }
}

TEST(UnattendedRun, AWriteTheWatchdogCancelledCountsAsFailedWithALineThatSaysSo) {
    // A failing write with ERROR_OPERATION_ABORTED, and the watchdog saying that
    // it cancelled it, is what a write that never ended looks like once cancelled.
    worlds::InterfaceSetup stuck = Answering("stuck");
    stuck.printer->failingWrites = {0};
    stuck.printer->writeError = platform::kErrorOperationAborted;
    ProgramRun run(WorldOf({stuck, Answering("next")}));
    EXPECT_CALL(run.devices, StopIoWatchdog)
        .WillOnce([&run] {
            run.sim.StopIoWatchdog();
            return true;
        })
        .WillOnce([&run] { return run.sim.StopIoWatchdog(); });
    run.Run({"/quiet", "/log", "run.log"});

    EXPECT_EQ(run.window.ExitCode(), 2u);
    const Lines calls = CallNames(run.sim);
    const Lines watched = {"StartIoWatchdog", "WriteFile", "StopIoWatchdog"};
    EXPECT_NE(std::search(calls.begin(), calls.end(), watched.begin(), watched.end()), calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartIoWatchdog"), 2)
        << "one for each printer's write";
    const Lines record = run.Record();
    const Lines expected = Concat(
        {Marked(kRecordStatusLogMark, {"Sending 40 bytes to printer.  Please wait....",
                                       "WriteFile not done after 30 seconds: cancelled"}),
         {"message box: Error writing"},
         Marked(kRecordStatusLogMark,
                Concat({Report("WriteFile",
                               "The I/O operation has been aborted because of either a thread "
                               "exit or an application request."),
                        {"Failed: Total Bytes Written: 0 out of 40"}}))});
    EXPECT_NE(std::search(record.begin(), record.end(), expected.begin(), expected.end()),
              record.end());
    EXPECT_EQ(run.sim.Printers().at(1).writes.size(), 1u) << "the next printer is served";
    EXPECT_TRUE(run.sim.Violations().empty());
}

TEST(UnattendedRun, TheTimeLimitStopsARunThatWouldNotEndWithCodeFiveAndALastLine) {
    // Printers that never end a cancelled read each hold the run 700 ms for the
    // reply and 5 s for the cancel: 120 of them come to 682 s, more than the limit
    // of 600 s, counted from the start. Without a log the code alone says so.
    struct Case {
        std::vector<std::string> args;
        bool logged;
    };
    const Case cases[] = {{{"/quiet", "/log", "run.log"}, true}, {{"/quiet"}, false}};
    std::vector<worlds::InterfaceSetup> stuck;
    for (int i = 0; i < 120; ++i) {
        stuck.push_back(PrinterInterface("s" + std::to_string(i)));
        stuck.back().printer->cancelNeverEnds = true;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        ProgramRun run(WorldOf(stuck));
        run.Run(c.args);
        EXPECT_EQ(run.window.ExitCode(), 5u);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_EQ(run.sim.NowMs(), kRunTimeLimitMs);
        // 5.7 s for each printer: the 106th was being served.
        EXPECT_EQ(run.Printers().size(), 106u);
        if (c.logged) {
            const Lines record = run.Record();
            EXPECT_EQ(record.back(), "Run stopped: the time limit of 10 minutes has passed");
            EXPECT_EQ(run.host.Files().front().flushes, 1);
        } else {
            EXPECT_TRUE(run.host.Files().empty());
        }
        EXPECT_TRUE(run.sim.Violations().empty());
    }

    // Without arguments the run has no limit and serves every printer.
    ProgramRun plain(WorldOf(stuck));
    plain.Run();
    EXPECT_EQ(plain.window.ExitCode(), 0u);
    EXPECT_EQ(plain.Printers().size(), 120u);
    EXPECT_GT(plain.sim.NowMs(), kRunTimeLimitMs);
}

TEST(UnattendedRun, WhereNobodyCouldAnswerABoxNoneIsShownAndItsTextGoesToTheLog) {
    worlds::InterfaceSetup failing = Answering("f");
    failing.printer->failingWrites = {0};
    struct Case {
        const char* what;
        std::vector<worlds::InterfaceSetup> interfaces;
        sim::HostSetup host;
        std::vector<std::string> args;
        std::uint32_t code;
        const char* box;  // recorded in the log, when there is one
    };
    const Case cases[] = {
        {"no printer", {}, {}, {"/log", "run.log"}, 1, kNoPrinterText.c_str()},
        {"a failing write", {failing}, {}, {"/log", "run.log"}, 2, "Error writing"},
        {"the usage", {}, {}, {"/?"}, 0, nullptr},
        {"a bad command line", {}, {}, {"/bogus"}, 87, nullptr},
        {"a log that cannot be created",
         {},
         {.createFileError = platform::kErrorAccessDenied,
          .fileRefusal = std::nullopt,
          .runLock = {}},
         {"/log", "run.log"},
         3,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(WorldOf(c.interfaces), c.host);
        run.window.SetInteractiveSession(false);
        run.Run(c.args);
        EXPECT_TRUE(run.window.MessageBoxes().empty());
        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.window.Terminated()) << "the run went on as if OK had been pressed";
        if (c.box != nullptr) {
            const Lines record = run.Record();
            EXPECT_NE(std::find(record.begin(), record.end(), "message box: " + std::string(c.box)),
                      record.end());
        }
    }

    // Without arguments too; on a desktop the box is shown as always.
    for (const bool interactive : {false, true}) {
        ProgramRun plain(WorldOf({}));
        plain.window.SetInteractiveSession(interactive);
        plain.Run();
        EXPECT_EQ(plain.window.MessageBoxes().size(), interactive ? 1u : 0u);
        EXPECT_EQ(plain.sim.NowMs(), kFinalWaitMs);
        EXPECT_TRUE(plain.window.Terminated());
    }
}

TEST(UnattendedRun,
     ARunWithArgumentsShowsNoBoxWhereTheSessionCannotBeSeenOneWithoutKeepsTheStationsRule) {
    // What the system tells of the session, and whether the no-printer box is shown
    // with arguments (a log, not quiet) and without: without arguments only the
    // station's visible flag counts, and a station whose flags cannot be read
    // counts as visible, as before.
    using platform::SessionView;
    struct Case {
        const char* what;
        SessionView session;
        bool withArguments;
        bool withoutArguments;
    };
    const Case cases[] = {
        {"a desktop", {true, 1u, true}, true, true},
        {"a station without the visible flag", {false, 1u, true}, false, false},
        {"a station whose flags cannot be read", {std::nullopt, 1u, true}, false, true},
        {"session 0", {true, 0u, false}, false, true},
        {"a disconnected session", {true, 2u, false}, false, true},
        // Wine: session 1, and no word on whether a user is connected.
        {"a session whose state is not told", {true, 1u, std::nullopt}, true, true},
        {"a session whose number is not told", {true, std::nullopt, true}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BoxCanBeAnswered(c.session, true), c.withArguments);
        EXPECT_EQ(BoxCanBeAnswered(c.session, false), c.withoutArguments);

        ProgramRun run(WorldOf({}));
        run.window.SetSession(c.session);
        run.Run({"/log", "run.log"});
        EXPECT_EQ(run.window.MessageBoxes().size(), c.withArguments ? 1u : 0u);
        EXPECT_EQ(run.window.ExitCode(), 1u);
        EXPECT_EQ(run.Record().at(run.Record().size() - 2), "message box: " + kNoPrinterText)
            << "the box's text is in the log, shown or not";

        ProgramRun plain(WorldOf({}));
        plain.window.SetSession(c.session);
        plain.Run();
        EXPECT_EQ(plain.window.MessageBoxes().size(), c.withoutArguments ? 1u : 0u);
        EXPECT_EQ(plain.window.ExitCode(), 0u);
    }
}

TEST(UnattendedRun, TheEndAndTheTimeLimitClaimTheOutcomeOnceAtEveryTimingOfTheEndsFlush) {
    // The run without a printer ends at 0 ms, claims its outcome, writes its line and
    // puts the log on a share that takes `flushMs` for it; the limit falls due at
    // 600000 ms, before, at or after the flush's end, or the run's own end comes
    // later than the limit (a printer that never ends a cancelled read, for ever).
    for (const std::uint32_t flushMs : {0u, 1u, 599999u, 600000u, 600001u, 900000u}) {
        SCOPED_TRACE(flushMs);
        sim::HostSetup host;
        host.flushMs = flushMs;
        ProgramRun run(WorldOf({}), host);
        run.Run({"/quiet", "/log", "run.log"});
        EXPECT_EQ(run.window.ExitCode(), 1u);
        const Lines record = run.Record();
        EXPECT_EQ(record.back(), "exit code 1: no printer was found");
        EXPECT_EQ(std::count(record.begin(), record.end(),
                             "Run stopped: the time limit of 10 minutes has passed"),
                  0);
        EXPECT_EQ(run.host.Files().front().flushes, 1);
        EXPECT_EQ(run.sim.NowMs(), flushMs);
    }
    // The limit first, while a write that ignores every cancel holds the run: the
    // limit's line is the last, put on the disk however long that takes.
    std::vector<worlds::InterfaceSetup> stuck = {PrinterInterface("s")};
    stuck.back().printer->hangingWrites = {0};
    stuck.back().printer->cancelNeverEnds = true;
    for (const std::uint32_t flushMs : {0u, 600000u}) {
        SCOPED_TRACE(flushMs);
        sim::HostSetup host;
        host.flushMs = flushMs;
        ProgramRun run(WorldOf(stuck), host);
        run.Run({"/quiet", "/log", "run.log"});
        EXPECT_EQ(run.window.ExitCode(), 5u);
        const Lines record = run.Record();
        EXPECT_EQ(record.back(), "Run stopped: the time limit of 10 minutes has passed");
        EXPECT_EQ(run.host.Files().front().flushes, 1);
        EXPECT_TRUE(run.sim.Violations().empty());
    }
}

TEST(UnattendedRun, UsageAndBadCommandLinesEndBeforeTheRunStarts) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t code;
        bool boxShown;
        const char* boxStart;
    };
    const Case cases[] = {
        {{"/?"}, 0, true, "Usage: velkaro.exe"},
        {{"/?", "/quiet"}, 0, false, ""},
        {{"/bogus"}, 87, true, "Unknown switch: /bogus\n\nUsage: velkaro.exe"},
        {{"/bogus", "/quiet"}, 87, false, ""},
        {{"/log"}, 87, true, "/log needs the name of the log file.\n\nUsage:"},
        {{"/quiet", "/log"}, 87, false, ""},
        {{"/log", "run.log", "extra"}, 87, true, "Unexpected argument: \"extra\".\n\nUsage:"},
        {{"/check", "/verify"}, 87, true, "/verify cannot be used with /check.\n\nUsage:"},
        {{"/verify", "/quiet", "-check"}, 87, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... (" + std::to_string(c.args.size()) + ")");
        ProgramRun run(WorldOf({Answering("a")}));
        run.Run(c.args);

        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_TRUE(run.sim.Calls().empty());
        EXPECT_TRUE(run.host.Files().empty()) << "a bad line touches no file";
        if (c.boxShown) {
            ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
            EXPECT_EQ(run.window.MessageBoxes()[0].text.rfind(c.boxStart, 0), 0u)
                << run.window.MessageBoxes()[0].text;
            EXPECT_EQ(run.window.MessageBoxes()[0].caption, "Velkaro");
        } else {
            EXPECT_TRUE(run.window.MessageBoxes().empty());
        }
    }
}

TEST(UnattendedRun, ClosingTheWindowEndsWithTheCodeOfWhatHadHappenedSoFar) {
    struct Case {
        const char* name;
        std::vector<worlds::InterfaceSetup> interfaces;
        std::vector<std::string> args;
        bool duringMessageBox;
        std::uint32_t code;
        const char* box;  // the text of the box the window is closed at
    };
    worlds::InterfaceSetup failingWrite = Answering("w");
    failingWrite.printer->failingWrites = {0};
    const Case cases[] = {
        {"while painting, before discovery",
         {Answering("a")},
         {"/log", "run.log"},
         false,
         1,
         nullptr},
        {"at the no-printer box", {}, {"/log", "run.log"}, true, 1, kNoPrinterMessage.data()},
        {"at a failed write's box", {failingWrite}, {"/log", "run.log"}, true, 2, "Error writing"},
        {"after a served printer, at the next one's box",
         {Answering("a"), Unopenable("gone")},
         {"/log", "run.log"},
         true,
         2,
         "Error writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run(WorldOf(c.interfaces));
        if (c.duringMessageBox) {
            run.window.CloseDuringMessageBox(0);
        } else {
            run.window.CloseDuringProcessMessages(0);
        }
        run.Run(c.args);

        EXPECT_TRUE(run.window.Closed());
        EXPECT_EQ(run.window.ExitCode(), c.code);
        const Lines record = run.Record();
        if (c.box != nullptr) {
            // Recorded before the box opened, so a close during the box loses nothing.
            EXPECT_NE(std::find(record.begin(), record.end(), "message box: " + std::string(c.box)),
                      record.end());
        }
        ASSERT_GE(record.size(), 9u);
        const Lines tail(record.end() - 8, record.end());
        EXPECT_EQ(tail, Concat({Marked(kRecordStatusLogMark,
                                       {"", "CancelWriteIO", run.Status()[run.Status().size() - 4],
                                        "", "CancelReadIO", run.Status().back()}),
                                {std::string(kRecordWindowClosedLine)},
                                {"exit code " + std::to_string(c.code) + ": " +
                                 std::string(ExitCodeMeaning(static_cast<ExitCode>(c.code)))}}));
    }

    // Without arguments a closed window ends the program with 0, as any run does.
    ProgramRun plain(WorldOf({}));
    plain.window.CloseDuringMessageBox(0);
    plain.Run();
    EXPECT_TRUE(plain.window.Closed());
    EXPECT_EQ(plain.window.ExitCode(), 0u);
}

}  // namespace
}  // namespace velkaro::testing
