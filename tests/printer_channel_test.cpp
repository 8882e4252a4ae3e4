/*
 * Drives the printer channel against a simulated world through LinkBench: it opens a read and a
 * write handle to a printer path, primes one event-backed overlapped read record, and cancels and
 * closes both handles. Each test puts gMock expectations on bench.devices, whose calls still reach
 * the simulation, then checks the status text and the handles and event the channel keeps.
 * InSequence blocks fix the order of calls, and Times(0) outside them forbids a call in the whole
 * test. An open first closes whatever handles the channel holds; a close cancels and closes write
 * before read.
 */
#include "printerlink/printer_channel.h"

#include "test_support.h"

namespace velkaro::testing {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::StrEq;

// Two printers, so one bench can open one path and then switch to the other.
worlds::WorldSetup TwoPrinters() {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a"), PrinterInterface("b")};
    return world;
}

TEST(PrinterChannel, OpensAnOverlappedReadHandleThenAPlainWriteHandleAndReportsBoth) {
    LinkBench bench(TwoPrinters());
    const std::string path = PrinterPath("a");
    {
        InSequence order;
        // The first printer's closes act on the zero handles and stay silent.
        EXPECT_CALL(bench.devices, CloseHandle(platform::kNullHandle)).Times(2);
        // The two opens differ only in their last argument, nonzero for the read handle and zero
        // for the write handle, and each is followed by a FormatMessageA call for its status text.
        EXPECT_CALL(bench.devices, CreateFileA(StrEq(path), 0xC0000000u, 3, 3, 0x40000000u));
        EXPECT_CALL(bench.devices, FormatMessageA);
        EXPECT_CALL(bench.devices, CreateFileA(StrEq(path), 0xC0000000u, 3, 3, 0));
        EXPECT_CALL(bench.devices, FormatMessageA);
    }
    EXPECT_CALL(bench.devices, CancelIo).Times(0);
    EXPECT_CALL(bench.devices, CreateEventA).Times(0);

    bench.channel.OpenPrinterHandles(path);

    EXPECT_EQ(bench.Status(), Concat({Report("CreateFile, ReadHandle", kTextSuccess),
                                      Report("CreateFile, WriteHandle", kTextSuccess)}));
    EXPECT_NE(bench.channel.ReadHandle(), bench.channel.WriteHandle());
}

// A world that lists this interface by path alone cannot open it: both opens fail with the
// system's file-not-found text and leave kInvalidHandleValue, not kNullHandle.
TEST(PrinterChannel, PathThatCannotBeOpenedLeavesInvalidHandlesAndShowsTheSystemText) {
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    LinkBench bench(WorldOf({gone}));
    bench.channel.OpenPrinterHandles(gone.path);

    EXPECT_EQ(bench.Status(), Concat({Report("CreateFile, ReadHandle", kTextFileNotFound),
                                      Report("CreateFile, WriteHandle", kTextFileNotFound)}));
    EXPECT_EQ(bench.channel.ReadHandle(), platform::kInvalidHandleValue);
    EXPECT_EQ(bench.channel.WriteHandle(), platform::kInvalidHandleValue);
}

TEST(PrinterChannel, NextOpenClosesTheReadThenTheWriteHandleWithoutCancelling) {
    LinkBench bench(TwoPrinters());
    bench.channel.OpenPrinterHandles(PrinterPath("a"));
    const platform::Handle firstRead = bench.channel.ReadHandle();
    const platform::Handle firstWrite = bench.channel.WriteHandle();
    {
        InSequence order;
        EXPECT_CALL(bench.devices, CloseHandle(firstRead));
        EXPECT_CALL(bench.devices, CloseHandle(firstWrite));
        EXPECT_CALL(bench.devices, CreateFileA).Times(2);
    }
    EXPECT_CALL(bench.devices, CancelIo).Times(0);

    bench.channel.OpenPrinterHandles(PrinterPath("b"));

    EXPECT_EQ(bench.Status().size(), 12u) << "two opens, two reports each, no close reports";
    // Only the second printer's pair stays open, so the first pair was closed rather than dropped.
    EXPECT_EQ(bench.sim.OpenHandleCount(), 2u);
}

TEST(PrinterChannel, OneManualResetSignalledEventServesEveryPrime) {
    LinkBench bench(TwoPrinters());
    // Expected once for two opens and two primes: the first prime creates the event and the
    // channel keeps it across opens.
    EXPECT_CALL(bench.devices, CreateEventA(true, true, StrEq("")));
    for (const char* serial : {"a", "b"}) {
        bench.channel.OpenPrinterHandles(PrinterPath(serial));
        // Set before priming to show the prime resets both offsets and points the record at the
        // event.
        bench.channel.ReadOverlapped().Offset = 7;
        bench.channel.PrimeOverlappedRead();
        EXPECT_EQ(bench.channel.ReadOverlapped().Offset, 0u);
        EXPECT_EQ(bench.channel.ReadOverlapped().OffsetHigh, 0u);
        EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, bench.channel.ReadEvent());
    }
    EXPECT_NE(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_TRUE(bench.sim.IsSignalled(bench.channel.ReadEvent()));
    EXPECT_EQ(bench.Status().size(), 12u) << "the event's creation is not reported";
}

TEST(PrinterChannel, FailedEventCreationLeavesNoEventAndIsRetriedNextTime) {
    worlds::WorldSetup world = TwoPrinters();
    // The first creation fails, leaving both the event and the record's hEvent null; the next
    // prime tries again, hence two calls.
    world.createEventFailures = 1;
    LinkBench bench(world);
    EXPECT_CALL(bench.devices, CreateEventA).Times(2);
    bench.channel.PrimeOverlappedRead();
    EXPECT_EQ(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, platform::kNullHandle);

    bench.channel.PrimeOverlappedRead();
    EXPECT_NE(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, bench.channel.ReadEvent());
}

TEST(PrinterChannel, CloseCancelsWriteThenReadReportingEachAndClosesInTheSameOrder) {
    LinkBench bench(TwoPrinters());
    bench.OpenAndPrime(PrinterPath("a"));
    const platform::Handle read = bench.channel.ReadHandle();
    const platform::Handle write = bench.channel.WriteHandle();
    {
        InSequence order;
        EXPECT_CALL(bench.devices, CancelIo(write));
        EXPECT_CALL(bench.devices, CancelIo(read));
        EXPECT_CALL(bench.devices, CloseHandle(write));
        EXPECT_CALL(bench.devices, CloseHandle(read));
    }

    bench.channel.ClosePrinterHandles();

    EXPECT_EQ(bench.Status(), Concat({Report("CancelWriteIO", kTextSuccess),
                                      Report("CancelReadIO", kTextSuccess)}));
    // The read event is the one handle a close leaves open.
    EXPECT_EQ(bench.sim.OpenHandleCount(), 1u) << "only the read event stays";
    EXPECT_EQ(bench.channel.ReadHandle(), platform::kNullHandle);
    EXPECT_EQ(bench.channel.WriteHandle(), platform::kNullHandle);

    // The next open closes nothing the close already closed.
    EXPECT_CALL(bench.devices, CloseHandle(read)).Times(0);
    EXPECT_CALL(bench.devices, CloseHandle(write)).Times(0);
    // Close set both handles to kNullHandle, so the next open's two closes act on those.
    EXPECT_CALL(bench.devices, CloseHandle(platform::kNullHandle)).Times(2);
    EXPECT_TRUE(bench.channel.OpenPrinterHandles(PrinterPath("b")));
}

TEST(PrinterChannel, PrimeLeavesTheRecordOfAnUnendedReadToTheSystem) {
    LinkBench bench(TwoPrinters());
    bench.OpenAndPrime(PrinterPath("a"));
    bench.channel.ReadOverlapped().Offset = 7;
    // With a read marked unfinished the prime leaves the record alone, so the offset of 7
    // survives.
    bench.channel.MarkReadUnfinished();
    bench.channel.PrimeOverlappedRead();
    EXPECT_EQ(bench.channel.ReadOverlapped().Offset, 7u);
}

TEST(PrinterChannel, CloseBeforeAnyOpenStillReportsBothCancels) {
    LinkBench bench;
    // With nothing opened both cancels fail, yet each is still reported, with the invalid-handle
    // text.
    bench.channel.ClosePrinterHandles();
    EXPECT_EQ(bench.Status(), Concat({Report("CancelWriteIO", kTextInvalidHandle),
                                      Report("CancelReadIO", kTextInvalidHandle)}));
}

}  // namespace
}  // namespace velkaro::testing
