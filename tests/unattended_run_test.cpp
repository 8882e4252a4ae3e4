#include "app/run_record.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_run.h"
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
    explicit UnattendedRun(sim::WorldSpec world, sim::HostSpec hostSpec = {})
        : run(sim::RunSetup{.world = std::move(world), .host = std::move(hostSpec)}),
          devices(run.devices),
          window(run.window),
          host(run.host) {}

    void Run(const std::vector<std::string>& args) {
        run.args = args;
        run.Run();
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

sim::InterfaceSpec Unopenable(const std::string& serial) {
    sim::InterfaceSpec gone;
    gone.path = PrinterPath(serial);
    return gone;
}

sim::InterfaceSpec Answering(const std::string& serial) {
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
    ASSERT_EQ(record.Create(host, "run.log"), 0u);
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
    sim::InterfaceSpec mouse;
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
    sim::InterfaceSpec failingWrite = Answering("w");
    failingWrite.printer->failingWrites = {0};
    sim::InterfaceSpec lateReply = PrinterInterface("late", {{Filled(40, 0x02), 5000}});
    struct Case {
        const char* name;
        std::vector<sim::InterfaceSpec> interfaces;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"nothing on the bus", {}, 1},
        {"another vendor only", {sim::InterfaceSpec{OtherDevicePath("k"), 1, {}, 0, {}, 2}}, 1},
        {"one answering", {Answering("a")}, 0},
        {"a printer that never answers", {PrinterInterface("s")}, 0},
        {"a reply after the wait", {lateReply}, 0},
        {"two answering", {Answering("a"), Answering("b")}, 0},
        {"an unopenable printer", {Unopenable("gone")}, 2},
        {"a failing write", {failingWrite}, 2},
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
    const sim::WorldSpec world =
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
        sim::HostSpec host;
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
        std::vector<sim::InterfaceSpec> interfaces;
        std::vector<std::string> args;
        bool duringMessageBox;
        std::uint32_t code;
    };
    sim::InterfaceSpec failingWrite = Answering("w");
    failingWrite.printer->failingWrites = {0};
    const Case cases[] = {
        {"while painting, before discovery", {Answering("a")}, {"/log", "run.log"}, false, 1},
        {"at the no-printer box", {}, {"/log", "run.log"}, true, 1},
        {"at a failed write's box", {failingWrite}, {"/log", "run.log"}, true, 2},
        {"after a served printer, at the next one's box",
         {Answering("a"), Unopenable("gone")},
         {"/log", "run.log"},
         true,
         2},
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
