#include "printerlink/printer_channel.h"

#include "test_support.h"

namespace velkaro::testing {
namespace {

sim::WorldSpec TwoPrinters() {
    sim::WorldSpec world;
    world.interfaces = {PrinterInterface("a"), PrinterInterface("b")};
    return world;
}

TEST(PrinterChannel, OpensAnOverlappedReadHandleThenAPlainWriteHandleAndReportsBoth) {
    LinkBench bench(TwoPrinters());
    bench.channel.OpenPrinterHandles(PrinterPath("a"));

    EXPECT_EQ(bench.Status(), Concat({Report("CreateFile, ReadHandle", kTextSuccess),
                                      Report("CreateFile, WriteHandle", kTextSuccess)}));
    // The first printer's closes act on the zero handles and stay silent.
    EXPECT_EQ(CallNames(bench.devices), (Lines{"CloseHandle", "CloseHandle", "CreateFileA",
                                               "FormatMessageA", "CreateFileA", "FormatMessageA"}));
    const auto opens = CallsNamed(bench.devices, "CreateFileA");
    EXPECT_EQ(opens[0].args, (std::vector<std::uint64_t>{0xC0000000u, 3, 3, 0x40000000u}));
    EXPECT_EQ(opens[1].args, (std::vector<std::uint64_t>{0xC0000000u, 3, 3, 0}));
    EXPECT_EQ(opens[0].text, PrinterPath("a"));
    EXPECT_NE(bench.channel.ReadHandle(), bench.channel.WriteHandle());
}

TEST(PrinterChannel, PathThatCannotBeOpenedLeavesInvalidHandlesAndShowsTheSystemText) {
    sim::InterfaceSpec gone;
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
    const std::size_t callsBefore = bench.devices.Calls().size();

    bench.channel.OpenPrinterHandles(PrinterPath("b"));

    const auto& calls = bench.devices.Calls();
    ASSERT_GT(calls.size(), callsBefore + 2);
    EXPECT_EQ(calls[callsBefore].name, "CloseHandle");
    EXPECT_EQ(calls[callsBefore].args.at(0), firstRead);
    EXPECT_EQ(calls[callsBefore + 1].name, "CloseHandle");
    EXPECT_EQ(calls[callsBefore + 1].args.at(0), firstWrite);
    EXPECT_TRUE(CallsNamed(bench.devices, "CancelIo").empty());
    EXPECT_EQ(bench.Status().size(), 12u) << "two opens, two reports each, no close reports";
    EXPECT_EQ(bench.devices.OpenHandleCount(), 2u);
}

TEST(PrinterChannel, OneManualResetSignalledEventServesEveryPrime) {
    LinkBench bench(TwoPrinters());
    for (const char* serial : {"a", "b"}) {
        bench.channel.OpenPrinterHandles(PrinterPath(serial));
        bench.channel.ReadOverlapped().Offset = 7;
        bench.channel.PrimeOverlappedRead();
        EXPECT_EQ(bench.channel.ReadOverlapped().Offset, 0u);
        EXPECT_EQ(bench.channel.ReadOverlapped().OffsetHigh, 0u);
        EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, bench.channel.ReadEvent());
    }
    const auto creates = CallsNamed(bench.devices, "CreateEventA");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].args, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(creates[0].text, "");
    EXPECT_NE(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_TRUE(bench.devices.IsSignalled(bench.channel.ReadEvent()));
    EXPECT_EQ(bench.Status().size(), 12u) << "the event's creation is not reported";
}

TEST(PrinterChannel, FailedEventCreationLeavesNoEventAndIsRetriedNextTime) {
    sim::WorldSpec world = TwoPrinters();
    world.createEventFailures = 1;
    LinkBench bench(world);
    bench.channel.PrimeOverlappedRead();
    EXPECT_EQ(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, platform::kNullHandle);

    bench.channel.PrimeOverlappedRead();
    EXPECT_NE(bench.channel.ReadEvent(), platform::kNullHandle);
    EXPECT_EQ(bench.channel.ReadOverlapped().hEvent, bench.channel.ReadEvent());
    EXPECT_EQ(CallsNamed(bench.devices, "CreateEventA").size(), 2u);
}

TEST(PrinterChannel, CloseCancelsWriteThenReadReportingEachAndClosesInTheSameOrder) {
    LinkBench bench(TwoPrinters());
    bench.OpenAndPrime(PrinterPath("a"));
    const platform::Handle read = bench.channel.ReadHandle();
    const platform::Handle write = bench.channel.WriteHandle();

    bench.channel.ClosePrinterHandles();

    EXPECT_EQ(bench.Status(), Concat({Report("CancelWriteIO", kTextSuccess),
                                      Report("CancelReadIO", kTextSuccess)}));
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& call : bench.devices.Calls()) {
        if (call.name == "CancelIo" || call.name == "CloseHandle") {
            order.emplace_back(call.name, call.args.at(0));
        }
    }
    const std::vector<std::pair<std::string, std::uint64_t>> tail(order.end() - 4, order.end());
    EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::uint64_t>>{{"CancelIo", write},
                                                                        {"CancelIo", read},
                                                                        {"CloseHandle", write},
                                                                        {"CloseHandle", read}}));
    EXPECT_EQ(bench.devices.OpenHandleCount(), 1u) << "only the read event stays";
}

TEST(PrinterChannel, CloseBeforeAnyOpenStillReportsBothCancels) {
    LinkBench bench;
    bench.channel.ClosePrinterHandles();
    EXPECT_EQ(bench.Status(), Concat({Report("CancelWriteIO", kTextInvalidHandle),
                                      Report("CancelReadIO", kTextInvalidHandle)}));
}

}  // namespace
}  // namespace velkaro::testing
