#include "app/run_record.h"
#include "platform/sim/sim_host.h"
#include "sim_run.h"
#include "test_support.h"

namespace velkaro::testing {
namespace {

inline const std::string kBom = "\xEF\xBB\xBF";
inline const std::string kHeader =
    "Velkaro " VELKARO_VERSION ", run at 2026-01-15T09:30:00+01:00 on PC0001";
inline const std::string kNoPrinterText =
    "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！";

// The whole program with a command line, against a simulated world and host.
struct UnattendedRun {
    explicit UnattendedRun(worlds::WorldSetup world, sim::HostSetup hostSetup = {})
        : run(sim::RunSetup{.world = std::move(world), .host = std::move(hostSetup)}),
          devices(run.devices),
          mock(run.devices),
          window(run.window),
          host(run.host) {}

    void Run(const std::vector<std::string>& args) {
        run.args = args;
        run.Run(mock);
        EXPECT_FALSE(run.abortedBy) << run.abortedBy.value_or("");
    }

    // The record's lines, once its byte-order mark and CR LF line ends are checked.
    Lines Record() const {
        EXPECT_EQ(host.Files().size(), 1u);
        if (host.Files().empty()) {
            return {};
        }
        const std::string& bytes = host.Files().front().bytes;
        EXPECT_EQ(bytes.substr(0, 3), kBom);
        EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
        Lines lines;
        std::size_t start = 3;
        while (start < bytes.size()) {
            const std::size_t end = bytes.find("\r\n", start);
            lines.push_back(bytes.substr(start, end - start));
            EXPECT_EQ(lines.back().find('\n'), std::string::npos) << "a bare line feed";
            start = end + 2;
        }
        return lines;
    }

    Lines Status() const { return window.List(kStatusList).lines; }
    Lines Printers() const { return window.List(kPrinterList).lines; }

    sim::SimRun run;
    sim::SimDevices& devices;
    // What the program talks to: the simulation, behind a mock a test can watch.
    ::testing::NiceMock<MockDevices> mock;
    sim::RecordingWindow& window;
    sim::SimHost& host;
};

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

TEST(RunRecord, TimesAreWrittenInIso8601WithTheirOffset) {
    struct Case {
        platform::LocalDateTime time;
        const char* expected;
    };
    const Case cases[] = {
        {{2026, 1, 15, 9, 30, 5, 60}, "2026-01-15T09:30:05+01:00"},
        {{2026, 12, 31, 23, 59, 59, 0}, "2026-12-31T23:59:59+00:00"},
        {{2026, 7, 4, 0, 0, 0, -210}, "2026-07-04T00:00:00-03:30"},
        {{2026, 3, 1, 12, 0, 0, 345}, "2026-03-01T12:00:00+05:45"},
        {{999, 1, 1, 0, 0, 0, -720}, "0999-01-01T00:00:00-12:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIso8601(c.time), c.expected);
    }
}

TEST(RunRecord, EveryLineOfATextIsMarkedAndNothingIsWrittenWithoutAFile) {
    sim::SimHost host;
    RunRecord closed;
    closed.Add(kRecordStatusLogMark, "lost");
    closed.Finish(ExitCode::AllSent);
    EXPECT_FALSE(closed.IsOpen());

    RunRecord record;
    const platform::FileOpenFailure failure = record.Create(host, "run.log");
    ASSERT_EQ(failure.systemError, 0u);
    ASSERT_EQ(failure.refusal, platform::FileRefusal::None);
    record.Add(kRecordStatusLogMark, "");
    record.Add(kRecordStatusLogMark, "one\r\ntwo\nthree\rfour");
    record.Finish(ExitCode::NoPrinter);
    ASSERT_EQ(host.Files().size(), 1u);
    EXPECT_EQ(host.Files()[0].name, "run.log");
    EXPECT_EQ(host.Files()[0].bytes, kBom + kHeader +
                                         "\r\nstatus log: \r\nstatus log: one\r\nstatus log: "
                                         "two\r\nstatus log: three\r\nstatus log: four\r\n"
                                         "exit code 1: no printer was found\r\n");
    EXPECT_EQ(host.Files()[0].flushes, 1) << "put on the disk once the run is over";
}

TEST(UnattendedRun, QuietRunWithoutAPrinterShowsNothingWaitsForNothingAndRecordsTheBox) {
    worlds::InterfaceSetup mouse;
    mouse.path = OtherDevicePath("m");
    UnattendedRun run(WorldOf({mouse}));
    run.Run({"/quiet", "/log", "run.log"});

    EXPECT_FALSE(run.window.EverShown());
    EXPECT_TRUE(run.window.MessageBoxes().empty());
    const Lines calls = CallNames(run.devices);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep"), 0) << "no final wait";
    EXPECT_EQ(run.devices.NowMs(), 0u);
    EXPECT_TRUE(run.window.Terminated());
    EXPECT_EQ(run.window.ExitCode(), 1u);
    EXPECT_EQ(run.Status().size(), 8u) << "discovery reports the mouse as it would with a window";
    EXPECT_EQ(run.Record(), Concat({{kHeader},
                                    Marked(kRecordStatusLogMark, run.Status()),
                                    {"message box: " + kNoPrinterText},
                                    {"exit code 1: no printer was found"}}));
}

TEST(UnattendedRun, QuietRunRecordsBothListsInTheOrderTheLinesWereAdded) {
    UnattendedRun run(
        WorldOf({Answering("answers"), PrinterInterface("silent"), Unopenable("gone")}));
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
        UnattendedRun run(WorldOf(c.interfaces));
        run.Run({"/quiet"});
        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_TRUE(run.host.Files().empty()) << "no /log, no file";
        EXPECT_TRUE(run.devices.Violations().empty());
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

const std::string kQueryFrameHex =
    "0A 21 20 55 31 20 67 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F 70 74 69 6F "
    "6E 22 0A";

TEST(UnattendedRun, VerifyAndCheckAskEachPrinterAndSayInTheCodeAndTheRecordWhatItHolds) {
    worlds::InterfaceSetup questionFails = AnsweringTheQuestion("q", "zpl");
    questionFails.printer->failingWrites = {0};
    worlds::InterfaceSetup secondWriteFails = Holding("w", "zpl");
    secondWriteFails.printer->failingWrites = {1};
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
         "exit code 4: every printer found was asked, but at least one did not say it holds zpl",
         {kQueryFrameHex}},
        {"a printer that never answers the question",
         "/check",
         {ScriptedPrinter("s")},
         {"Printer  0: no answer"},
         "exit code 4: every printer found was asked, but at least one did not say it holds zpl",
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
        UnattendedRun run(WorldOf(c.interfaces));
        run.Run({c.mode, "/quiet", "/log", "run.log"});

        const Lines record = run.Record();
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.back(), c.last);
        EXPECT_EQ(run.window.ExitCode(), static_cast<std::uint32_t>(std::stoul(c.last.substr(10))));
        Lines outcomes;
        for (const auto& line : record) {
            if (line.rfind(kRecordOutcomeMark, 0) == 0) {
                outcomes.push_back(line.substr(kRecordOutcomeMark.size()));
            }
        }
        EXPECT_EQ(outcomes, c.outcomes);
        Lines writes;
        if (!run.devices.Printers().empty()) {
            for (const auto& write : run.devices.Printers()[0].writes) {
                writes.push_back(write.bytes.empty() ? "(none)" : Hex(write.bytes));
            }
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_TRUE(run.devices.Violations().empty());
    }
}

TEST(UnattendedRun, EachOutcomeLineFollowsItsPrintersStatusLines) {
    UnattendedRun run(WorldOf({Holding("a", "zpl"), ScriptedPrinter("s")}));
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
    // The first: its reply is there after the 100 ms pause, its answer 20 ms after
    // the question. The printer that never answers: 100 + 600 ms for its reply,
    // 2000 ms for the answer. Then the final wait.
    EXPECT_EQ(run.devices.NowMs(), 100u + 20u + 700u + 2000u + 2000u);
}

TEST(UnattendedRun, LogWithoutQuietKeepsTheWindowTheBoxAndTheWaitAndRecordsThem) {
    UnattendedRun run(WorldOf({}));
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
    UnattendedRun withHost(world);
    withHost.Run({});
    ProgramRun plain(world);
    plain.Run();

    EXPECT_EQ(withHost.Status(), plain.Status());
    EXPECT_EQ(withHost.Printers(), plain.Printers());
    EXPECT_EQ(withHost.window.MessageBoxes().size(), plain.window.MessageBoxes().size());
    EXPECT_EQ(CallNames(withHost.devices), CallNames(plain.sim));
    EXPECT_EQ(withHost.window.Events().size(), plain.window.Events().size());
    EXPECT_EQ(withHost.devices.NowMs(), plain.sim.NowMs());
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
        UnattendedRun run(WorldOf({Answering("a")}), host);
        run.Run(c.args);

        EXPECT_EQ(run.window.ExitCode(), 3u);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_EQ(CallNames(run.devices), Lines{"FormatMessageA"})
            << "only the reason's text is looked up; nothing is found, opened or sent";
        EXPECT_TRUE(run.devices.Printers().at(0).writes.empty());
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sim::HostSetup host;
        host.fileRefusal = c.refusal;
        UnattendedRun run(WorldOf({Answering("a")}), host);
        run.Run({"/log", c.path});

        EXPECT_EQ(run.window.ExitCode(), 3u);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_TRUE(run.devices.Calls().empty()) << "nothing is found, opened or sent";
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
    UnattendedRun run(WorldOf({stuck, Answering("next")}));
    EXPECT_CALL(run.mock, StopIoWatchdog)
        .WillOnce([&run] {
            run.devices.StopIoWatchdog();
            return true;
        })
        .WillOnce([&run] { return run.devices.StopIoWatchdog(); });
    run.Run({"/quiet", "/log", "run.log"});

    EXPECT_EQ(run.window.ExitCode(), 2u);
    const Lines calls = CallNames(run.devices);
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
    EXPECT_EQ(run.devices.Printers().at(1).writes.size(), 1u) << "the next printer is served";
    EXPECT_TRUE(run.devices.Violations().empty());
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
        UnattendedRun run(WorldOf({Answering("a")}));
        run.Run(c.args);

        EXPECT_EQ(run.window.ExitCode(), c.code);
        EXPECT_TRUE(run.window.Terminated());
        EXPECT_FALSE(run.window.EverShown());
        EXPECT_TRUE(run.devices.Calls().empty());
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
        UnattendedRun run(WorldOf(c.interfaces));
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
