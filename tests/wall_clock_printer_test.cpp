// The virtual printer's printer on the wall clock: what falls due when, with and
// without the harness's word that the program's read is pending.
#include "wall_clock_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virtual_printer {
namespace {

using velkaro::worlds::PrinterSetup;
using velkaro::worlds::ReplySetup;
using What = WallClockPrinter::Happening::What;

const std::vector<std::uint8_t> kCommand = {'~', 'H', 'S', '\n'};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

PrinterSetup OneReply(std::uint32_t delayMs) {
    PrinterSetup setup;
    setup.replies.push_back(ReplySetup{{'o', 'k'}, delayMs});
    return setup;
}

PrinterSetup HangsUp(std::uint32_t afterMs) {
    PrinterSetup setup;
    setup.hangUpReadMs = afterMs;
    return setup;
}

// "send <bytes>", "hang-up", "leaves", "comes back" or "nothing": what falls due
// at `now`.
std::string Due(WallClockPrinter& printer, std::uint64_t now) {
    const auto happening = printer.FallsDue(now);
    if (!happening) {
        return "nothing";
    }
    switch (happening->what) {
        case What::HangUp:
            return "hang-up";
        case What::Leaves:
            return "leaves";
        case What::ComesBack:
            return "comes back";
        case What::Send:
            break;
    }
    return "send " + std::string(happening->bytes.begin(), happening->bytes.end());
}

TEST(WallClockPrinter, KeepsTheDelayOfAReplyWhenNoOneSaysTheReadIsPending) {
    const PrinterSetup setup = OneReply(300);
    WallClockPrinter printer(setup, false);
    EXPECT_TRUE(printer.Connect(900).empty());
    printer.Write(kCommand, 1000);
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_EQ(printer.NextDue(), 1300u);
    EXPECT_EQ(Due(printer, 1299), "nothing");
    EXPECT_EQ(Due(printer, 1300), "send ok");
    EXPECT_EQ(Due(printer, 1300), "nothing") << "a reply falls due once";
    EXPECT_EQ(printer.NextDue(), std::nullopt) << "it waits for the program's read";
}

// A reply or a hang-up meant for the program's wait.
TEST(WallClockPrinter, HoldsWhatIsMeantForTheWaitUntilTheProgramsReadHasStarted) {
    struct Case {
        PrinterSetup setup;
        std::string happening;
    };
    for (const Case& c : {Case{OneReply(300), "send ok"}, Case{HangsUp(150), "hang-up"}}) {
        SCOPED_TRACE(c.happening);
        WallClockPrinter printer(c.setup, true);
        printer.Connect(900);
        printer.Write(kCommand, 1000);
        EXPECT_TRUE(printer.AwaitsRead());
        EXPECT_EQ(printer.NextDue(), std::nullopt);
        EXPECT_EQ(Due(printer, 1400), "nothing") << "its delay alone does not set it off";
        // A read reported well before the write belongs to an earlier exchange.
        printer.ReadStarted(400, 1010);
        EXPECT_TRUE(printer.AwaitsRead());
        // One reported a little before the write counts: the harness can be quicker.
        printer.ReadStarted(900, 1020);
        EXPECT_FALSE(printer.AwaitsRead());
        EXPECT_EQ(Due(printer, 1020), c.happening);
    }
}

// A paced printer whose first reply ("ok", due 300 ms after the write at 1000) went
// at the program's read at 1010, 290 ms early, and was read at 1020; then a second
// reply "!" with `secondDelayMs`.
struct AfterAPacedReply {
    explicit AfterAPacedReply(std::uint32_t secondDelayMs) : setup(Replies(secondDelayMs)) {
        printer.Connect(900);
        printer.Write(kCommand, 1000);
        printer.ReadStarted(1005, 1010);
        EXPECT_EQ(Due(printer, 1010), "send ok");
        printer.Read(2, 1020);
    }
    static PrinterSetup Replies(std::uint32_t secondDelayMs) {
        PrinterSetup replies = OneReply(300);
        replies.replies.push_back(ReplySetup{{'!'}, secondDelayMs});
        return replies;
    }
    PrinterSetup setup;
    WallClockPrinter printer{setup, true};
};

TEST(WallClockPrinter, CountsAReadStartOnlyOnce) {
    AfterAPacedReply paced(300);
    WallClockPrinter& printer = paced.printer;
    EXPECT_TRUE(printer.AwaitsRead()) << "the second reply waits for a read of its own";
    printer.ReadStarted(1005, 1030);
    EXPECT_TRUE(printer.AwaitsRead());
    printer.ReadStarted(1040, 1050);
    EXPECT_EQ(Due(printer, 1050), "send !");
}

// The model's clock runs 290 ms ahead from then on, so the next reply is still due
// its delay after the program read the first one.
TEST(WallClockPrinter, TimesTheNextReplyFromTheProgramsReadOfAPacedOne) {
    AfterAPacedReply paced(2500);
    WallClockPrinter& printer = paced.printer;
    EXPECT_FALSE(printer.AwaitsRead()) << "long after the wait, the delay is kept";
    EXPECT_EQ(printer.NextDue(), 3520u);
    EXPECT_EQ(Due(printer, 3519), "nothing");
    EXPECT_EQ(Due(printer, 3520), "send !");
}

// The question twice in one write: both answers fall due together. The first is
// held for the program's read; the second is due already when it comes to the
// head once the first was read, and goes out at once, for the program's next read
// to find waiting.
TEST(WallClockPrinter, SendsAtOnceAnAnswerAlreadyDueWhenItComesToTheHead) {
    PrinterSetup setup;
    setup.settings = {{"device.pnp_option", "zpl"}};
    WallClockPrinter printer(setup, true);
    printer.Connect(900);
    printer.Write(Bytes("\n! U1 getvar \"device.pnp_option\"\n! U1 getvar \"device.pnp_option\"\n"),
                  1000);
    EXPECT_TRUE(printer.AwaitsRead());
    printer.ReadStarted(1005, 1010);
    EXPECT_EQ(Due(printer, 1010), "send \"zpl\"");
    // The program's read takes the first; the second is then at the head.
    printer.Read(5, 1012);
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_EQ(Due(printer, 1012), "send \"zpl\"");
}

TEST(WallClockPrinter, HangsUpItsDelayAfterTheFirstWriteOfAConnection) {
    const PrinterSetup setup = HangsUp(5000);
    WallClockPrinter printer(setup, true);
    printer.Connect(900);
    printer.Write(kCommand, 1000);
    printer.Write(kCommand, 3000);
    EXPECT_FALSE(printer.AwaitsRead()) << "long after the wait, the delay is kept";
    EXPECT_EQ(Due(printer, 5999), "nothing");
    EXPECT_EQ(Due(printer, 6000), "hang-up");
    // A new connection starts its timing afresh.
    printer.Connect(7000);
    EXPECT_EQ(printer.Connections(), 2);
    EXPECT_EQ(printer.NextDue(), std::nullopt);
}

// A reply due with the first write is in the pipe before the program's first read;
// when the write comes, it is already on its way. One the program never read goes
// again on the next connection.
TEST(WallClockPrinter, PutsAReplyDueWithTheFirstWriteOnItsWayAsTheConnectionOpens) {
    PrinterSetup setup = OneReply(0);
    setup.replies.push_back(ReplySetup{{'!'}, 0});
    WallClockPrinter printer(setup, true);
    EXPECT_EQ(printer.Connect(900), Bytes("ok"));
    EXPECT_EQ(printer.Connect(950), Bytes("ok")) << "nothing was read";
    printer.Write(kCommand, 1000);
    EXPECT_EQ(Due(printer, 1000), "send ok");
    printer.Read(2, 1001);
    EXPECT_EQ(Due(printer, 1001), "send !") << "the next is due once the first was read";
    EXPECT_EQ(printer.Connect(1100), Bytes("!")) << "the second went out and was never read";
    printer.Write(kCommand, 1200);
    EXPECT_EQ(Due(printer, 1200), "send !");
}

// The program's read can complete before the server has taken in the write the
// reply answers: the reply then has its reader already, and nothing more is sent.
TEST(WallClockPrinter, SendsNothingMoreForAReadThatOvertookTheWrite) {
    const PrinterSetup setup = OneReply(0);
    WallClockPrinter printer(setup, true);
    ASSERT_EQ(printer.Connect(900), Bytes("ok"));
    printer.Read(2, 1000);
    printer.Write(kCommand, 1001);
    EXPECT_EQ(Due(printer, 1001), "nothing");
    EXPECT_EQ(printer.NextDue(), std::nullopt);
    EXPECT_TRUE(printer.Connect(1100).empty()) << "the reply was read";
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
        PrinterSetup setup = OneReply(100);
        setup.restart = PrinterSetup::Restart{c.awayMs};
        WallClockPrinter printer(setup, false);
        printer.Connect(900);
        printer.Write(kRestart, 1000);
        const std::uint64_t leaves = 1000 + PrinterSetup::kRestartLeaveMs;
        EXPECT_EQ(printer.NextDue(), 1100u) << "the reply first";
        ASSERT_EQ(Due(printer, 1100), "send ok");
        printer.Read(2, 1100);
        EXPECT_EQ(printer.NextDue(), leaves);
        EXPECT_EQ(Due(printer, leaves - 1), "nothing");
        EXPECT_TRUE(printer.Model().Present());
        EXPECT_EQ(Due(printer, leaves), "leaves");
        EXPECT_FALSE(printer.Model().Present());
        EXPECT_EQ(Due(printer, leaves), "nothing") << "it leaves once";
        if (!c.awayMs) {
            EXPECT_EQ(printer.NextDue(), std::nullopt);
            continue;
        }
        const std::uint64_t back = leaves + *c.awayMs;
        EXPECT_EQ(printer.NextDue(), back);
        EXPECT_EQ(Due(printer, back - 1), "nothing");
        EXPECT_EQ(Due(printer, back + 5), "comes back");
        EXPECT_TRUE(printer.Model().Present());
        EXPECT_EQ(printer.NextDue(), std::nullopt);
        ASSERT_EQ(printer.Model().Restarts().size(), 1u);
        EXPECT_EQ(printer.Model().Restarts()[0].backAt, back + 5) << "on the wall clock";
    }
}

// The program does not read while a printer restarts, so the harness never says a
// read is pending: a restart keeps its own time even where replies are paced.
TEST(WallClockPrinter, HoldsNoRestartForTheProgramsRead) {
    PrinterSetup setup;
    setup.restart = PrinterSetup::Restart{1000u};
    WallClockPrinter printer(setup, true);
    printer.Connect(900);
    printer.Write(kRestart, 1000);
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_EQ(printer.NextDue(), 1000u + PrinterSetup::kRestartLeaveMs);
    EXPECT_EQ(Due(printer, 1200), "leaves");
    EXPECT_FALSE(printer.AwaitsRead());
    EXPECT_EQ(Due(printer, 2200), "comes back");
}

// What the connection had under way when the printer left is lost with it.
TEST(WallClockPrinter, LeavingDropsWhatWasDue) {
    PrinterSetup setup;
    setup.replies.push_back(ReplySetup{{'o', 'k'}, 2500});
    setup.restart = PrinterSetup::Restart{1000u};
    WallClockPrinter printer(setup, false);
    printer.Connect(900);
    printer.Write(kRestart, 1000);
    EXPECT_EQ(printer.NextDue(), 1000u + PrinterSetup::kRestartLeaveMs);
    EXPECT_EQ(Due(printer, 1200), "leaves");
    EXPECT_EQ(printer.NextDue(), 2200u) << "only its return, not the reply due at 3500";
    EXPECT_EQ(Due(printer, 3500), "comes back");
    EXPECT_EQ(Due(printer, 3500), "nothing") << "the reply went with the connection";
}

// Without a restart in the world, the printer ignores the command.
TEST(WallClockPrinter, APrinterWithoutARestartStays) {
    PrinterSetup setup;
    WallClockPrinter printer(setup, false);
    printer.Connect(900);
    printer.Write(kRestart, 1000);
    EXPECT_EQ(printer.NextDue(), std::nullopt);
    EXPECT_EQ(Due(printer, 1000 + PrinterSetup::kRestartLeaveMs), "nothing");
    EXPECT_TRUE(printer.Model().Restarts().empty());
}

}  // namespace
}  // namespace virtual_printer
