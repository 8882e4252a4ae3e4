/*
 * Tests of the command builders and of CommandWriter::SendFramedCommand against a simulated
 * printer. Each test sets up a world with one printer interface, opens and primes its channel
 * through LinkBench, sends a command, then compares the recorded writes, the status lines and the
 * message boxes with what is expected. The writer frames the text in line feeds and writes it in
 * pieces of at most 256 bytes, and one WriteFile report and one total line follow however many
 * pieces there were.
 */
#include "printerlink/command_writer.h"

#include "test_support.h"

namespace velkaro::testing {
namespace {

// The frame the printer must receive: a line feed, the text, a line feed, so a text of n bytes
// gives n + 2.
std::vector<std::uint8_t> Frame(const std::string& text) {
    std::vector<std::uint8_t> frame{'\n'};
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back('\n');
    return frame;
}

// A world whose one printer, "a", fails the writes with the given indexes, counted from 0 in the
// order the writes are made.
worlds::WorldSetup OnePrinter(std::set<std::uint32_t> failingWrites = {}) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a")};
    world.interfaces[0].printer->failingWrites = std::move(failingWrites);
    return world;
}

TEST(CommandWriter, PnpOptionCommandIsThe38CharacterSetvarText) {
    const std::string command = BuildPnpOptionCommand();
    EXPECT_EQ(command, "! U1 setvar \"device.pnp_option\"  \"zpl\"");
    // The two blanks between the quoted name and value are part of the text: 5 for "! U1 ", 7 for
    // "setvar ", 19 for the quoted name, 2 blanks and 5 for the quoted value make 38.
    EXPECT_EQ(command.size(), 38u);
}

TEST(CommandWriter, RestartCommandGoesOutAsOneTwentySevenByteWrite) {
    EXPECT_EQ(BuildRestartCommand(), "! U1 do \"device.reset\" \"\"");
    LinkBench bench(OnePrinter());
    bench.OpenAndPrime(PrinterPath("a"));
    // 25 text bytes framed by two line feeds give 27, well under one 256-byte piece, so a single
    // write.
    EXPECT_TRUE(bench.writer.SendFramedCommand(BuildRestartCommand()));

    const auto& writes = bench.sim.Printers().at(0).writes;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Hex(writes[0].bytes), kRestartFrameHex);
    EXPECT_EQ(bench.Status().front(), "Sending 27 bytes to printer.  Please wait....");
    EXPECT_EQ(bench.Status().back(), "Success: Total Bytes Written: 27 out of 27");
}

TEST(CommandWriter, PnpOptionCommandGoesOutAsOneFortyByteWrite) {
    LinkBench bench(OnePrinter());
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(BuildPnpOptionCommand());

    const auto& writes = bench.sim.Printers().at(0).writes;
    ASSERT_EQ(writes.size(), 1u);
    // 38 bytes of text plus the two line feeds, written on the channel's write handle.
    EXPECT_EQ(writes[0].requested, 40u);
    EXPECT_EQ(writes[0].handle, bench.channel.WriteHandle());
    EXPECT_EQ(Hex(writes[0].bytes), kPnpFrameHex);
    EXPECT_EQ(bench.Status(), Concat({{"Sending 40 bytes to printer.  Please wait...."},
                                      Report("WriteFile", kTextSuccess),
                                      {"Success: Total Bytes Written: 40 out of 40"}}));
    EXPECT_TRUE(bench.window.MessageBoxes().empty());
}

struct FrameCase {
    const char* what;
    std::size_t textLength;
    std::vector<std::uint32_t> writeSizes;
};

class FramingTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramingTest, WritesFullPiecesThenTheRestAndReportsTheTotal) {
    const FrameCase& c = GetParam();
    std::string text;
    for (std::size_t i = 0; i < c.textLength; ++i) {
        // Letters a to z over and over, so a piece written twice or out of order changes the
        // received bytes.
        text += static_cast<char>('a' + i % 26);
    }
    const std::vector<std::uint8_t> frame = Frame(text);
    const std::string total = std::to_string(frame.size());

    LinkBench bench(OnePrinter());
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(text);

    const auto& writes = bench.sim.Printers().at(0).writes;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> received;
    for (const auto& w : writes) {
        sizes.push_back(w.requested);
        received.insert(received.end(), w.bytes.begin(), w.bytes.end());
    }
    EXPECT_EQ(sizes, c.writeSizes);
    EXPECT_EQ(received, frame) << "the printer receives the frame once, in order";
    EXPECT_EQ(bench.Status(),
              Concat({{"Sending " + total + " bytes to printer.  Please wait...."},
                      Report("WriteFile", kTextSuccess),
                      {"Success: Total Bytes Written: " + total + " out of " + total}}));
}

// Lengths around the 256-byte piece: 254 bytes of text make a 256-byte frame, which goes out as
// one full piece and then an empty write; 300 make 302 = 256 + 46; 598 make 600 = 256 + 256 + 88.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FramingTest,
    ::testing::Values(FrameCase{"empty_text_is_two_line_feeds", 0, {2}},
                      FrameCase{"exactly_one_piece_then_an_empty_write_at_the_end", 254, {256, 0}},
                      FrameCase{"one_piece_and_a_remainder", 300, {256, 46}},
                      FrameCase{"two_pieces_and_a_remainder", 598, {256, 256, 88}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(CommandWriter, EveryWriteFailingShowsABoxPerPieceAndReportsTheFailure) {
    // 600 bytes go out as 256, 256 and 88, and all three fail. Each failed full piece shows the
    // bad-connection box and the failed last write shows Error writing, so three writes give three
    // boxes, while the status keeps one report and counts none written.
    LinkBench bench(OnePrinter({0, 1, 2}));
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(std::string(598, 'x'));

    Lines boxes;
    for (const auto& box : bench.window.MessageBoxes()) {
        boxes.push_back(box.text);
        EXPECT_EQ(box.caption, "Velkaro");
    }
    EXPECT_EQ(boxes, (Lines{"Bad connection for write.  Please close and reopen application.",
                            "Bad connection for write.  Please close and reopen application.",
                            "Error writing"}));
    EXPECT_EQ(bench.Status(), Concat({{"Sending 600 bytes to printer.  Please wait...."},
                                      Report("WriteFile", kTextGenFailure),
                                      {"Failed: Total Bytes Written: 0 out of 600"}}));
}

TEST(CommandWriter, FailedFirstPieceCountsOnlyWhatReachedThePrinter) {
    // Only the first 256-byte piece fails; the 46-byte rest still goes out, so the total counts 46
    // of the 302 and one box shows.
    LinkBench bench(OnePrinter({0}));
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(std::string(300, 'x'));

    ASSERT_EQ(bench.window.MessageBoxes().size(), 1u);
    EXPECT_EQ(bench.window.MessageBoxes()[0].text,
              "Bad connection for write.  Please close and reopen application.");
    // The last write succeeded and leaves the error code alone, so its report
    // still shows the failed piece's code, as the system leaves it.
    EXPECT_EQ(bench.Status().at(3), "  Result = " + kTextGenFailure);
    EXPECT_EQ(bench.Status().back(), "Failed: Total Bytes Written: 46 out of 302");
    const auto& writes = bench.sim.Printers().at(0).writes;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_FALSE(writes[0].succeeded);
    EXPECT_EQ(writes[1].requested, 46u);
}

TEST(CommandWriter, WithATimeLimitEveryWriteIsWatchedAndACancelledOneFailsWithALine) {
    // The watchdog cancels a write that is not done in time: the write fails with
    // ERROR_OPERATION_ABORTED, and the watchdog says that it cancelled it.
    struct Case {
        const char* name;
        bool limited;
        bool cancelled;
        Lines status;
        Lines boxes;
    };
    const std::string aborted =
        "The I/O operation has been aborted because of either a thread exit or an application "
        "request.";
    const Case cases[] = {
        {"no_limit",
         false,
         false,
         Concat({{"Sending 40 bytes to printer.  Please wait...."},
                 Report("WriteFile", kTextSuccess),
                 {"Success: Total Bytes Written: 40 out of 40"}}),
         {}},
        {"limit_not_reached",
         true,
         false,
         Concat({{"Sending 40 bytes to printer.  Please wait...."},
                 Report("WriteFile", kTextSuccess),
                 {"Success: Total Bytes Written: 40 out of 40"}}),
         {}},
        {"cancelled",
         true,
         true,
         Concat({{"Sending 40 bytes to printer.  Please wait....",
                  "WriteFile not done after 30 seconds: cancelled"},
                 Report("WriteFile", aborted),
                 {"Failed: Total Bytes Written: 0 out of 40"}}),
         {"Error writing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failing write with that error stands for the one the watchdog cancelled.
        worlds::WorldSetup world = c.cancelled ? OnePrinter({0}) : OnePrinter();
        // Every world gets this error code, but only a failing write uses it, so the cases without
        // a cancel are not touched by it.
        world.interfaces[0].printer->writeError = platform::kErrorOperationAborted;
        LinkBench run(world);
        run.OpenAndPrime(PrinterPath("a"));
        if (c.limited) {
            // With a limit the watchdog is started for 30000 ms before WriteFile and stopped after
            // it, in that order; the stop's result says whether it cancelled the write, and the
            // simulated printer's watchdog is stopped as well.
            run.writer.LimitWriteTime();
            ::testing::InSequence order;
            EXPECT_CALL(run.devices, StartIoWatchdog(30000u));
            EXPECT_CALL(run.devices, WriteFile);
            EXPECT_CALL(run.devices, StopIoWatchdog).WillOnce([&run, &c] {
                run.sim.StopIoWatchdog();
                return c.cancelled;
            });
        } else {
            EXPECT_CALL(run.devices, StartIoWatchdog).Times(0);
        }
        // A cancelled write makes the send report failure; the 40 bytes are one piece, the last
        // write, so its one box is Error writing.
        EXPECT_EQ(run.writer.SendFramedCommand(BuildPnpOptionCommand()), !c.cancelled);

        EXPECT_EQ(run.Status(), c.status);
        Lines boxes;
        for (const auto& box : run.window.MessageBoxes()) {
            boxes.push_back(box.text);
        }
        EXPECT_EQ(boxes, c.boxes);
    }
}

TEST(CommandWriter, WriteOnAPrinterThatNeverOpenedFailsWithTheHandleError) {
    // An interface with a path but no printer behind it, so the channel is not opened and the
    // write is made on a handle that is not valid.
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    LinkBench bench(WorldOf({gone}));
    bench.OpenAndPrime(gone.path);
    bench.writer.SendFramedCommand(BuildPnpOptionCommand());

    ASSERT_EQ(bench.window.MessageBoxes().size(), 1u);
    EXPECT_EQ(bench.window.MessageBoxes()[0].text, "Error writing");
    EXPECT_EQ(bench.Status(), Concat({{"Sending 40 bytes to printer.  Please wait...."},
                                      Report("WriteFile", kTextInvalidHandle),
                                      {"Failed: Total Bytes Written: 0 out of 40"}}));
}

}  // namespace
}  // namespace velkaro::testing
