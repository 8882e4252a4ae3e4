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

}  // namespace
}  // namespace virtual_printer
