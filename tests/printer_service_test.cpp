/*
 * Runs the whole program against simulated printer interfaces and checks how it serves each
 * printer in turn. The checks cover the status lines it logs, the device calls it makes and their
 * order, the bytes each printer receives, and how the run ends. ProgramRun builds the world, runs
 * it to termination, and exposes the window, the mocked device calls and the simulation's logs.
 * The failure cases cover a silent printer, an unreachable one whose opens fail, and the window
 * being closed while a write-failure message box is up.
 */
#include "test_support.h"

namespace velkaro::testing {
namespace {

TEST(PrinterService, RoadOfOnePrinter) {
    const std::string path = PrinterPath("PRN0001");
    worlds::WorldSetup world;
    // The printer answers 50 ms after the read starts with 40 bytes of 0x02, inside the 100 ms
    // pause, so the first wait completes and the first byte is logged as report ID 2.
    world.interfaces = {PrinterInterface("PRN0001", {{Filled(40, 0x02), 50}})};
    ProgramRun run(world);
    run.Run();

    EXPECT_EQ(run.Printers(), Lines{"Printer  0"});
    const Lines expected = Concat({
        InterfaceLines(0, "1", DetailSize(path), path),
        Report("CreateFile, ReadHandle", kTextSuccess),
        Report("CreateFile, WriteHandle", kTextSuccess),
        {"Sending 40 bytes to printer.  Please wait...."},
        Report("WriteFile", kTextSuccess),
        {"Success: Total Bytes Written: 40 out of 40"},
        Report("ReadFile", kTextIoPending),
        {"waiting for ReadFile"},
        Report("WaitForSingleObject", kTextIoPending),
        {"ReadFile completed successfully."},
        Report("GetOverlappedResult", kTextIoPending),
        {" Bytes Read in GetOverlappedResult: 40", " Report ID: 2"},
        Report("ResetEvent", kTextIoPending),
    });
    EXPECT_EQ(run.Status(), expected);
    // The status list keeps its newest line selected, so the selected index is the line count
    // minus one.
    EXPECT_EQ(run.window.List(kStatusList).selected, static_cast<int>(expected.size()) - 1);

    const auto& printer = run.sim.Printers().at(0);
    ASSERT_EQ(printer.writes.size(), 1u);
    // The one write carries the framed PnP option command, byte for byte.
    EXPECT_EQ(Hex(printer.writes[0].bytes), kPnpFrameHex);
    EXPECT_TRUE(run.window.MessageBoxes().empty());
    EXPECT_TRUE(run.window.Terminated());
    EXPECT_EQ(run.window.UnloadCount(), 0);
    EXPECT_EQ(run.sim.NowMs(), 2100u) << "the 100 ms pause, then the final two seconds";
    EXPECT_TRUE(run.sim.Violations().empty());
}

TEST(PrinterService, EachPrinterIsOpenedPrimedWrittenAndReadInTurnWithOneEvent) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a", {{Filled(40, 1), 50}}),
                        PrinterInterface("b", {{Filled(40, 1), 50}})};
    ProgramRun run(world);
    {
        ::testing::InSequence order;
        // For each printer there are two closes and two opens, then the command write and one read
        // attempt: read, pause, wait, result, reset.
        for (int printer = 0; printer < 2; ++printer) {
            EXPECT_CALL(run.devices, CloseHandle).Times(2);
            EXPECT_CALL(run.devices, CreateFileA).Times(2);
            // The read event is created only while serving the first printer and is reused for the
            // second, so a second CreateEventA would break the sequence.
            if (printer == 0) {
                EXPECT_CALL(run.devices, CreateEventA);
            }
            EXPECT_CALL(run.devices, WriteFile);
            EXPECT_CALL(run.devices, ReadFile);
            EXPECT_CALL(run.devices, Sleep);
            EXPECT_CALL(run.devices, WaitForSingleObject);
            EXPECT_CALL(run.devices, GetOverlappedResult);
            EXPECT_CALL(run.devices, ResetEvent);
        }
        // This is the closing pause after the last printer, before the run terminates.
        EXPECT_CALL(run.devices, Sleep);
    }
    // Both replies arrive in time, so no read is ever cancelled.
    EXPECT_CALL(run.devices, CancelIo).Times(0);
    run.Run();

    for (const auto& printer : run.sim.Printers()) {
        ASSERT_EQ(printer.writes.size(), 1u);
        EXPECT_EQ(Hex(printer.writes[0].bytes), kPnpFrameHex) << printer.path;
    }
}

TEST(PrinterService, AnsweringSilentAndUnreachablePrintersAreAllServedAndTheRunGoesOn) {
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    worlds::WorldSetup world;
    // "silent" has no reply, so its read times out; "gone" has only a path with no printer behind
    // it, so both of its opens fail.
    world.interfaces = {PrinterInterface("answers", {{Filled(40, 0x02), 50}}),
                        PrinterInterface("silent"), gone};
    ProgramRun run(world);
    run.Run();

    EXPECT_EQ(run.Printers(), (Lines{"Printer  0", "Printer  1", "Printer  2"}));
    // Only the unreachable printer's failed write raises a message box.
    ASSERT_EQ(run.window.MessageBoxes().size(), 1u);
    EXPECT_EQ(run.window.MessageBoxes()[0].text, "Error writing");

    const Lines& status = run.Status();
    // Each Report spans three lines, as the six-line tails of two reports below show, so 19 lines
    // are five reports plus four plain lines: the whole attempt on "gone", which is served last.
    const Lines tail(status.end() - 19, status.end());
    EXPECT_EQ(tail, Concat({Report("CreateFile, ReadHandle", kTextFileNotFound),
                            Report("CreateFile, WriteHandle", kTextFileNotFound),
                            {"Sending 40 bytes to printer.  Please wait...."},
                            Report("WriteFile", kTextInvalidHandle),
                            {"Failed: Total Bytes Written: 0 out of 40"},
                            Report("ReadFile", kTextInvalidHandle),
                            {"Error in ReadFile", " Report ID: 0"},
                            Report("ResetEvent", kTextInvalidHandle)}));
    // Only the silent printer times out, and it does so once.
    EXPECT_EQ(std::count(status.begin(), status.end(), "************ReadFile timeout*************"),
              1);
    EXPECT_EQ(std::count(status.begin(), status.end(), " Report ID: 2"), 1);
    // The silent printer is still written to once; its silence shows only on the read.
    EXPECT_EQ(run.sim.Printers().at(1).writes.size(), 1u);
    EXPECT_TRUE(run.window.Terminated());
    EXPECT_TRUE(run.sim.Violations().empty());
}

TEST(PrinterService, ClosingTheWindowAtAWriteFailureBoxCancelsClosesAndEndsTheRun) {
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    worlds::WorldSetup world;
    world.interfaces = {gone, PrinterInterface("never-reached")};
    ProgramRun run(world);
    // Closing the window at the first message box, raised by the failed write to "gone", unloads
    // the form once and reports both cancels before terminating.
    run.window.CloseDuringMessageBox(0);
    EXPECT_CALL(run.devices, ReadFile).Times(0);  // the run ends at the close
    run.Run();

    EXPECT_EQ(run.window.UnloadCount(), 1);
    EXPECT_TRUE(run.window.Terminated());
    const Lines& status = run.Status();
    const Lines tail(status.end() - 6, status.end());
    // Neither open succeeded, so both cancel reports carry the invalid-handle text.
    EXPECT_EQ(tail, Concat({Report("CancelWriteIO", kTextInvalidHandle),
                            Report("CancelReadIO", kTextInvalidHandle)}));
    // The unreachable printer was never opened, and the printer list holds only the first entry.
    EXPECT_EQ(run.sim.Printers().at(0).opens, 0u);
    EXPECT_EQ(run.Printers(), Lines{"Printer  0"});
}

TEST(PrinterService, ClosingTheWindowAtAFailedWriteCancelsAndClosesTheOpenPrinter) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a", {{Filled(40, 0x02), 50}})};
    // The first write to this printer fails, which raises the message box while both of its
    // handles are open.
    world.interfaces[0].printer->failingWrites = {0};
    ProgramRun run(world);
    run.window.CloseDuringMessageBox(0);
    run.Run();

    const Lines status = run.Status();
    const Lines tail(status.end() - 6, status.end());
    EXPECT_EQ(tail, Concat({Report("CancelWriteIO", kTextGenFailure),
                            Report("CancelReadIO", kTextGenFailure)}));
    EXPECT_EQ(run.sim.OpenHandleCount(), 1u) << "both printer handles closed; the event stays";
}

}  // namespace
}  // namespace velkaro::testing
