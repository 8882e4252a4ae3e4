// The virtual printer's printer on the wall clock: what falls due when, with and
// without the harness's word that the program's read is pending.
#include "wall_clock_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace virtual_printer {
namespace {

using velkaro::worlds::PrinterSetup;
using velkaro::worlds::ReplySetup;

const std::vector<std::uint8_t> kCommand = {'~', 'H', 'S', '\n'};

PrinterSetup OneReply(std::uint32_t delayMs) {
    PrinterSetup setup;
    setup.replies.push_back(ReplySetup{{'o', 'k'}, delayMs});
    return setup;
}

TEST(WallClockPrinter, KeepsTheDelayOfAReplyWhenNoOneSaysTheReadIsPending) {
    const PrinterSetup setup = OneReply(300);
    WallClockPrinter printer(setup, false);
    printer.Connect();
    printer.Write(kCommand, 1000);
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_EQ(printer.NextDue(), 1300u);
    EXPECT_FALSE(printer.ReplyFallsDue(1299));
    EXPECT_TRUE(printer.ReplyFallsDue(1300));
    EXPECT_FALSE(printer.ReplyFallsDue(1300)) << "a reply falls due once";
}

TEST(WallClockPrinter, SendsAReplyMeantForTheWaitOnceTheProgramsReadHasStarted) {
    const PrinterSetup setup = OneReply(300);
    WallClockPrinter printer(setup, true);
    printer.Connect();
    printer.Write(kCommand, 1000);
    EXPECT_TRUE(printer.AwaitsRead());
    EXPECT_EQ(printer.NextDue(), std::nullopt);
    // A read reported well before the write belongs to an earlier exchange.
    printer.ReadStarted(400, 1010);
    EXPECT_TRUE(printer.AwaitsRead());
    // One reported a little before the write counts: the harness can be quicker.
    printer.ReadStarted(900, 1020);
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_TRUE(printer.ReplyFallsDue(1020));
}

TEST(WallClockPrinter, CountsAReadStartOnlyOnce) {
    PrinterSetup setup = OneReply(300);
    setup.replies.push_back(ReplySetup{{'!'}, 300});
    WallClockPrinter printer(setup, true);
    printer.Connect();
    printer.Write(kCommand, 1000);
    printer.ReadStarted(1005, 1010);
    ASSERT_TRUE(printer.ReplyFallsDue(1010));
    printer.Sending();
    printer.Delivered(2, 1020, true);
    EXPECT_TRUE(printer.AwaitsRead()) << "the second reply waits for a read of its own";
    printer.ReadStarted(1005, 1030);
    EXPECT_TRUE(printer.AwaitsRead());
    printer.ReadStarted(1040, 1050);
    EXPECT_TRUE(printer.ReplyFallsDue(1050));
}

TEST(WallClockPrinter, HangsUpItsDelayAfterTheFirstWriteOfAConnection) {
    PrinterSetup setup;
    setup.hangUpReadMs = 5000;
    WallClockPrinter printer(setup, true);
    printer.Connect();
    printer.Write(kCommand, 1000);
    printer.Write(kCommand, 3000);
    EXPECT_FALSE(printer.AwaitsRead()) << "long after the wait, the delay is kept";
    EXPECT_FALSE(printer.HangUpFallsDue(5999));
    EXPECT_TRUE(printer.HangUpFallsDue(6000));
    // A new connection starts its timing afresh.
    printer.Connect();
    EXPECT_EQ(printer.Connections(), 2);
    EXPECT_EQ(printer.NextDue(), std::nullopt);
}

TEST(WallClockPrinter, RepliesAtOnceOnlyWhenNothingIsOnItsWay) {
    const PrinterSetup setup = OneReply(0);
    WallClockPrinter printer(setup, true);
    printer.Connect();
    EXPECT_TRUE(printer.SendsAtOnce());
    printer.SendNow(1000);
    ASSERT_TRUE(printer.ReplyFallsDue(1000));
    printer.Sending();
    EXPECT_FALSE(printer.SendsAtOnce());
    printer.Undelivered();
    EXPECT_TRUE(printer.SendsAtOnce());
}

const std::vector<std::uint8_t> kRestart = {'\n', '!', ' ', 'U', '1', ' ', 'd', 'o', ' ',
                                            '"',  'd', 'e', 'v', 'i', 'c', 'e', '.', 'r',
                                            'e',  's', 'e', 't', '"', ' ', '"', '"', '\n'};

// The server loop wakes for the restart as for a reply: the model's time for leaving
// and coming back is the printer's next due time.
TEST(WallClockPrinter, LeavesTheBusAndComesBackWhenTheModelSays) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> awayMs;
    };
    for (const Case& c : {Case{"comes back", 8000u}, Case{"never comes back", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        using BusMove = WallClockPrinter::BusMove;
        PrinterSetup setup = OneReply(100);
        setup.restart = PrinterSetup::Restart{c.awayMs};
        WallClockPrinter printer(setup, false);
        printer.Connect();
        printer.Write(kRestart, 1000);
        const std::uint64_t leaves = 1000 + PrinterSetup::kRestartLeaveMs;
        EXPECT_EQ(printer.NextDue(), 1100u) << "the reply first";
        ASSERT_TRUE(printer.ReplyFallsDue(1100));
        printer.Sending();
        printer.Delivered(2, 1100, true);
        EXPECT_EQ(printer.NextDue(), leaves);
        EXPECT_EQ(printer.BusMoveFallsDue(leaves - 1), std::nullopt);
        EXPECT_TRUE(printer.Model().Present());
        EXPECT_EQ(printer.BusMoveFallsDue(leaves), BusMove::Leaves);
        EXPECT_FALSE(printer.Model().Present());
        EXPECT_EQ(printer.BusMoveFallsDue(leaves), std::nullopt) << "it leaves once";
        if (!c.awayMs) {
            EXPECT_EQ(printer.NextDue(), std::nullopt);
            continue;
        }
        const std::uint64_t back = leaves + *c.awayMs;
        EXPECT_EQ(printer.NextDue(), back);
        EXPECT_EQ(printer.BusMoveFallsDue(back - 1), std::nullopt);
        EXPECT_EQ(printer.BusMoveFallsDue(back + 5), BusMove::ComesBack);
        EXPECT_TRUE(printer.Model().Present());
        EXPECT_EQ(printer.NextDue(), std::nullopt);
        ASSERT_EQ(printer.Model().Restarts().size(), 1u);
        EXPECT_EQ(printer.Model().Restarts()[0].backAt, back + 5) << "on the wall clock";
    }
}

// What the connection had under way when the printer left is lost with it.
TEST(WallClockPrinter, LeavingDropsWhatWasDue) {
    PrinterSetup setup;
    setup.replies.push_back(ReplySetup{{'o', 'k'}, 2500});
    setup.restart = PrinterSetup::Restart{1000u};
    WallClockPrinter printer(setup, false);
    printer.Connect();
    printer.Write(kRestart, 1000);
    EXPECT_EQ(printer.NextDue(), 1000u + PrinterSetup::kRestartLeaveMs);
    EXPECT_EQ(printer.BusMoveFallsDue(1200), WallClockPrinter::BusMove::Leaves);
    EXPECT_EQ(printer.NextDue(), 2200u) << "only its return, not the reply due at 3500";
    EXPECT_FALSE(printer.ReplyFallsDue(3500));
}

// Without a restart in the world, the printer ignores the command.
TEST(WallClockPrinter, APrinterWithoutARestartStays) {
    PrinterSetup setup;
    WallClockPrinter printer(setup, false);
    printer.Connect();
    printer.Write(kRestart, 1000);
    EXPECT_EQ(printer.NextDue(), std::nullopt);
    EXPECT_EQ(printer.BusMoveFallsDue(1000 + PrinterSetup::kRestartLeaveMs), std::nullopt);
    EXPECT_TRUE(printer.Model().Restarts().empty());
}

}  // namespace
}  // namespace virtual_printer
