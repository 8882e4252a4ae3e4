// The printer model on its own: for one printer of a world, what each open, write,
// read, time-out and moment of time brings, step by step. Each case is a printer
// and a list of steps with what each must give, in the words Render() writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "world/printer_model.h"

namespace velkaro::sim {
namespace {

using Kind = worlds::PrinterModel::ReadStart::Kind;
using How = worlds::PrinterModel::EndedRead::How;

// Copies each char of the text as one byte, so embedded control bytes such as \x02 pass through
// unchanged.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Renders bytes between single quotes, printable ASCII as itself and every other byte as \x and
// two lowercase hex digits; byte 0x02 becomes \x02, which is why the expected strings below spell
// it '\\x02'.
std::string Text(const std::vector<std::uint8_t>& bytes) {
    std::string out = "'";
    for (const auto byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            // The high nibble picks the first digit and the low nibble the second: byte 0x1b gives
            // '1' then 'b'.
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
    }
    return out + "'";
}

// An absent code renders as "no error", a present one as "error " and its decimal value, for
// example "error 1167" for kErrorDeviceNotConnected.
std::string Error(const std::optional<std::uint32_t>& error) {
    return error ? "error " + std::to_string(*error) : "no error";
}

// One thing an engine does to the model, and what it must give.
struct Step {
    // Connect, Cancel and TimeOut render as an empty string, so their helpers expect ""; Next,
    // Holds and Present only inspect the model, while the other ops act on it.
    enum class Op {
        Open,
        Connect,
        Write,
        Read,
        Cancel,
        CancelReaches,
        TimeOut,
        Fire,
        Next,
        Holds,
        Present
    };
    Op op;
    // When the op happens, in the same unit as the setup's delays: a write at 5 with a reply delay
    // of 50 completes the read at 55. Fire takes its time from the model instead.
    std::uint64_t at = 0;
    std::string bytes;       // Write: what arrives
    std::uint32_t size = 0;  // Read: its size
    // Names a read for Read, Cancel and CancelReaches; ids need not be in order, since reads 7 and
    // 3 are served in the order they were posted.
    worlds::PrinterModel::ReadId id = 0;
    std::string expect;
};

// The helpers fill Step positionally in declaration order (op, at, bytes, size, id, expect), so
// reordering Step's fields breaks every one of them.
Step Open(std::string expect) { return {Step::Op::Open, 0, {}, 0, 0, std::move(expect)}; }
Step Connect() { return {Step::Op::Connect, 0, {}, 0, 0, ""}; }
Step Write(std::uint64_t at, std::string bytes, std::string expect) {
    return {Step::Op::Write, at, std::move(bytes), 0, 0, std::move(expect)};
}
Step Read(std::uint64_t at, worlds::PrinterModel::ReadId id, std::uint32_t size,
          std::string expect) {
    return {Step::Op::Read, at, {}, size, id, std::move(expect)};
}
Step Cancel(worlds::PrinterModel::ReadId id) { return {Step::Op::Cancel, 0, {}, 0, id, ""}; }
// A cancel as the simulation passes it on: the read may end now or later.
Step CancelReaches(std::uint64_t at, worlds::PrinterModel::ReadId id, std::string expect) {
    return {Step::Op::CancelReaches, at, {}, 0, id, std::move(expect)};
}
Step TimeOut(std::uint64_t at) { return {Step::Op::TimeOut, at, {}, 0, 0, ""}; }
// Lets the next happening take place at its own time.
Step Fire(std::string expect) { return {Step::Op::Fire, 0, {}, 0, 0, std::move(expect)}; }
// What falls due next, and since when, without letting it happen.
Step Next(std::string expect) { return {Step::Op::Next, 0, {}, 0, 0, std::move(expect)}; }
// What the printer holds now: "name=value,…".
Step Holds(std::string expect) { return {Step::Op::Holds, 0, {}, 0, 0, std::move(expect)}; }
// Whether the printer is on the bus: "on the bus" or "away".
Step Present(std::string expect) { return {Step::Op::Present, 0, {}, 0, 0, std::move(expect)}; }

// Runs one step against the model and turns its result into the words the cases expect; the model
// keeps its state between calls, so a case's steps build on one another.
std::string Render(worlds::PrinterModel& model, const Step& step) {
    switch (step.op) {
        case Step::Op::Open: {
            // Open returns the refusal code, if any; no code means the open succeeded.
            const auto refused = model.Open();
            return refused ? Error(refused) : "ok";
        }
        case Step::Op::Write: {
            const auto result = model.Write(Bytes(step.bytes), step.at);
            // A hanging write is checked before its error and still shows what it took, so a
            // hanging write renders as "hangs, took 0".
            if (result.hangs) {
                return "hangs, took " + std::to_string(result.taken);
            }
            return result.error ? Error(result.error) : "took " + std::to_string(result.taken);
        }
        case Step::Op::Read: {
            // The four kinds stay apart in the text because they come from different setups:
            // refusals from chosen reads or an unplugged printer, failures from a hung-up read
            // side; Waits leaves the read pending for a later Fire.
            const auto start = model.Read(step.id, step.size, step.at);
            switch (start.kind) {
                case Kind::Refused:
                    return "refused, " + Error(start.error);
                case Kind::Fails:
                    return "fails, " + Error(start.error);
                case Kind::Completes:
                    return "completes " + Text(start.bytes);
                case Kind::Waits:
                    return "waits";
            }
            // Reached only if the model returns a kind not listed above.
            return "?";
        }
        case Step::Op::Fire: {
            // Asks what is due first and then fires at exactly that time, so the step never skips
            // past an earlier happening.
            const auto next = model.Next();
            if (!next) {
                return "nothing due";
            }
            // A reply adds no label of its own; hang-up, cancel, leaves and comes back each add
            // one, followed by the reads that ended.
            std::string out = "at " + std::to_string(next->at) + ":";
            if (next->what == worlds::PrinterModel::Due::What::HangUp) {
                out += " hang-up";
            }
            if (next->what == worlds::PrinterModel::Due::What::CancelEnds) {
                out += " cancel";
            }
            if (next->what == worlds::PrinterModel::Due::What::Leaves) {
                out += " leaves";
            }
            if (next->what == worlds::PrinterModel::Due::What::ComesBack) {
                out += " comes back";
            }
            // Fire is given the due time itself, so the model moves to exactly that moment.
            const auto happened = model.Fire(next->at);
            // A reply that no waiting read took went out on its own and shows as "sends"; its
            // bytes stay for the next Read, as "at 10: sends 'A'" followed by "completes 'A'"
            // shows.
            if (next->what == worlds::PrinterModel::Due::What::Reply && happened.ended.empty()) {
                out += " sends " + Text(happened.sent);
            }
            // Several reads can end at one firing, each listed with its id and how it ended.
            for (const auto& ended : happened.ended) {
                out += " read " + std::to_string(ended.id);
                switch (ended.how) {
                    case How::Data:
                        out += " gets " + Text(ended.bytes);
                        break;
                    case How::Error:
                        out += " fails, " + Error(ended.error);
                        break;
                    case How::HungUp:
                        out += " hung up, " + Error(ended.error);
                        break;
                    case How::Cancelled:
                        out += " cancelled";
                        break;
                    case How::Removed:
                        out += " removed, " + Error(ended.error);
                        break;
                }
            }
            return out;
        }
        case Step::Op::Next: {
            using What = worlds::PrinterModel::Due::What;
            // since is when the happening's timer started: a reply taken at 20 with the next one's
            // delay 300 gives "reply at 320 since 20".
            const auto next = model.Next();
            if (!next) {
                return "nothing due";
            }
            // Any kind not named earlier renders as "cancel".
            const char* what = next->what == What::Reply       ? "reply"
                               : next->what == What::HangUp    ? "hang-up"
                               : next->what == What::Leaves    ? "leaves"
                               : next->what == What::ComesBack ? "comes back"
                                                               : "cancel";
            return std::string(what) + " at " + std::to_string(next->at) + " since " +
                   std::to_string(next->since);
        }
        case Step::Op::Connect:
            model.Connect();
            return "";
        case Step::Op::Cancel:
            model.Cancel(step.id);
            return "";
        case Step::Op::CancelReaches:
            // true means the cancel ends the read at once; false means it ends later or, with
            // cancelNeverEnds, not by itself at all.
            return model.CancelReaches(step.id, step.at) ? "ends now" : "ends later";
        case Step::Op::TimeOut:
            // Tells the model a wait gave up at this time; a reply set to come only at a time-out
            // is due then, and only if a read is waiting.
            model.WaitTimedOut(step.at);
            return "";
        case Step::Op::Present:
            return model.Present() ? "on the bus" : "away";
        case Step::Op::Holds: {
            std::string out;
            // Joins name=value pairs with commas, in the order Settings() yields them.
            for (const auto& [name, value] : model.Settings()) {
                out += (out.empty() ? "" : ",") + name + "=" + value;
            }
            return out;
        }
    }
    return "?";
}

// Sets only the bytes and the delay; the cases that need an error, a time-out reply or an endless
// reply spell the ReplySetup out instead.
worlds::ReplySetup Reply(std::string text, std::uint32_t delayMs) {
    return worlds::ReplySetup{Bytes(text), delayMs};
}

// name doubles as the gtest name through the lambda given to each INSTANTIATE_TEST_SUITE_P, so
// names must be unique within a suite and use only letters, digits and underscores.
struct ModelCase {
    std::string name;
    worlds::PrinterSetup printer;
    std::vector<Step> steps;
};

// Prints only the name, so failure output shows a readable parameter rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

class PrinterModelSteps : public ::testing::TestWithParam<ModelCase> {};

// One fresh model per case, fed its steps in order; the message names the failing step's
// zero-based index.
TEST_P(PrinterModelSteps, GiveWhatThePrinterDoes) {
    const ModelCase& c = GetParam();
    worlds::PrinterModel model(c.printer);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(Render(model, c.steps[i]), c.steps[i].expect) << "step " << i;
    }
}

worlds::PrinterSetup Replies(std::vector<worlds::ReplySetup> replies) {
    worlds::PrinterSetup printer;
    printer.replies = std::move(replies);
    return printer;
}

// Takes the setup by value, applies the change and returns the copy; the change is a plain
// function pointer, so the lambdas passed in must capture nothing.
worlds::PrinterSetup With(worlds::PrinterSetup printer, void (*change)(worlds::PrinterSetup&)) {
    change(printer);
    return printer;
}

// The first reply's delay runs from the connection's first write that takes bytes, each later
// one's from when a read took the previous reply: a write at 5 with delays 10 and 20 gives 15,
// then 35. Connect restarts that timing but keeps bytes not yet read; a reply due with no read
// waiting goes out and waits for the next Read.
INSTANTIATE_TEST_SUITE_P(
    Printers, PrinterModelSteps,
    ::testing::Values(
        ModelCase{"SilentPrinterTakesTheCommandAndNeverAnswers",
                  worlds::PrinterSetup{},
                  {Open("ok"), Connect(), Write(0, "\n! U1 getvar\n", "took 13"),
                   Read(0, 0, 256, "waits"), Fire("nothing due"), Next("nothing due")}},
        ModelCase{"ReplyCompletesTheWaitingReadItsDelayAfterTheWrite",
                  Replies({Reply("\x02ok", 50)}),
                  {Connect(), Write(5, "cmd", "took 3"), Read(5, 0, 256, "waits"),
                   Fire("at 55: read 0 gets '\\x02ok'"), Fire("nothing due")}},
        ModelCase{"EachLaterReplyIsTimedFromTheDeliveryOfThePreviousOne",
                  Replies({Reply("A", 10), Reply("B", 20)}),
                  {Connect(), Write(5, "cmd", "took 3"), Read(5, 0, 256, "waits"),
                   Fire("at 15: read 0 gets 'A'"), Read(18, 1, 256, "waits"),
                   Fire("at 35: read 1 gets 'B'")}},
        ModelCase{"ReplyAlreadyDueCompletesTheReadAtOnce",
                  Replies({Reply("A", 0), Reply("B", 20)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "completes 'A'"),
                   Read(19, 1, 256, "waits"), Fire("at 20: read 1 gets 'B'"), Fire("nothing due")}},
        ModelCase{
            "NothingIsDueBeforeTheFirstNonEmptyWriteOfTheConnection",
            Replies({Reply("R", 0)}),
            {Connect(), Read(0, 0, 256, "waits"), Write(10, "", "took 0"), Fire("nothing due"),
             Next("nothing due"), Write(1000, "x", "took 1"), Fire("at 1000: read 0 gets 'R'")}},
        ModelCase{"ReadTakesAtMostItsSizeAndLeavesTheRestForTheNextRead",
                  Replies({Reply("ABCDEFGH", 0), Reply("Z", 5)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 3, "completes 'ABC'"),
                   Read(1, 1, 3, "completes 'DEF'"), Read(2, 2, 3, "completes 'GH'"),
                   Read(3, 3, 3, "waits"), Fire("at 7: read 3 gets 'Z'")}},
        ModelCase{"ReadOfNoBytesCompletesAtOnceWithNothing",
                  Replies({Reply("A", 50)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 0, "completes ''"),
                   Fire("at 50: sends 'A'")}},
        ModelCase{"ReplyOfNoBytesCompletesAWaitingReadWithNothing",
                  Replies({Reply("", 20)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   Fire("at 20: read 0 gets ''"), Next("nothing due")}},
        ModelCase{"ReplyWithAnErrorFailsTheReadAndNeverCompletesOneAtOnce",
                  Replies({worlds::ReplySetup{{}, 0, platform::kErrorDeviceNotConnected}}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   Fire("at 0: read 0 fails, error 1167")}},
        ModelCase{"ReplyWithAnErrorThatWentOutFailsTheNextReadItsOwnTimeLater",
                  Replies({worlds::ReplySetup{{}, 10, platform::kErrorDeviceNotConnected}}),
                  {Connect(), Write(0, "cmd", "took 3"), Fire("at 10: sends ''"),
                   Next("nothing due"), Read(20, 0, 256, "waits"),
                   Fire("at 10: read 0 fails, error 1167"), Next("nothing due")}},
        ModelCase{"ReadsWaitInTheOrderTheyWerePosted",
                  Replies({Reply("A", 10), Reply("B", 0)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 7, 256, "waits"),
                   Read(0, 3, 256, "waits"), Fire("at 10: read 7 gets 'A'"),
                   Fire("at 10: read 3 gets 'B'")}},
        ModelCase{
            "CancelledReadGetsNothingAndTheReplyWaitsForTheNextRead",
            Replies({Reply("A", 10)}),
            {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"), Cancel(0),
             Fire("at 10: sends 'A'"), Fire("nothing due"), Read(500, 1, 256, "completes 'A'")}},
        ModelCase{"ReplyDueAtAWaitsTimeOutComesOnlyThen",
                  Replies({worlds::ReplySetup{Bytes("L"), 0, std::nullopt, true}}),
                  {Connect(), TimeOut(0), Write(0, "cmd", "took 3"), Next("nothing due"),
                   Read(0, 0, 256, "waits"), Fire("nothing due"), TimeOut(600),
                   Fire("at 600: read 0 gets 'L'")}},
        ModelCase{"TimeOutWithNoReadWaitingChangesNothing",
                  Replies({worlds::ReplySetup{Bytes("L"), 0, std::nullopt, true}}),
                  {Connect(), Write(0, "cmd", "took 3"), TimeOut(600), Read(700, 0, 256, "waits"),
                   Fire("nothing due")}},
        ModelCase{"NewConnectionRestartsTheTimingOfTheNextReply",
                  Replies({Reply("A", 0), Reply("B", 10)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "completes 'A'"),
                   Connect(), Read(5, 1, 256, "waits"), Fire("nothing due"),
                   Write(500, "cmd", "took 3"), Fire("at 510: read 1 gets 'B'")}},
        ModelCase{
            "NewConnectionGoesOnWithWhatIsLeftOfAPartlyReadReply",
            Replies({Reply("ABCD", 0)}),
            {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 2, "completes 'AB'"), Connect(),
             Read(5, 1, 256, "waits"), Write(9, "cmd", "took 3"), Fire("at 9: read 1 gets 'CD'")}},
        ModelCase{"HangUpEndsTheWaitingReadAndLaterReadsFailAtOnce",
                  With(Replies({Reply("\x02late", 500)}),
                       [](worlds::PrinterSetup& p) { p.hangUpReadMs = 150; }),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   Fire("at 150: hang-up read 0 hung up, error 233"),
                   Read(1000, 1, 256, "fails, error 233"), Fire("nothing due")}},
        ModelCase{
            "NewConnectionHasAReadSideAgainUntilItsOwnHangUp",
            With(Replies({Reply("\x02", 0)}), [](worlds::PrinterSetup& p) { p.hangUpReadMs = 0; }),
            {Connect(), Write(0, "cmd", "took 3"), Fire("at 0: sends '\\x02'"),
             Fire("at 0: hang-up"), Read(0, 0, 256, "fails, error 233"), Connect(),
             Read(1, 1, 256, "waits"), Write(2, "cmd", "took 3"), Fire("at 2: read 1 gets '\\x02'"),
             Fire("at 2: hang-up")}},
        ModelCase{
            "ReplyDueAsTheReadSideHangsUpComesFirst",
            With(Replies({Reply("A", 50)}), [](worlds::PrinterSetup& p) { p.hangUpReadMs = 50; }),
            {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
             Read(0, 1, 256, "waits"), Fire("at 50: read 0 gets 'A'"),
             Fire("at 50: hang-up read 1 hung up, error 233")}},
        ModelCase{"ChosenOpensFailOverTheWholeRun",
                  With(worlds::PrinterSetup{},
                       [](worlds::PrinterSetup& p) {
                           // Open indexes count over the whole run, across Connect: opens 0 to 3
                           // give ok, refused, refused, ok.
                           p.failingOpens = {1, 2};
                           p.openError = worlds::kErrorPipeBusy;
                       }),
                  {Open("ok"), Open("error 231"), Connect(), Open("error 231"), Open("ok")}},
        ModelCase{"PrinterUnpluggedBeforeTheOpenIsNotFound",
                  With(worlds::PrinterSetup{},
                       [](worlds::PrinterSetup& p) { p.unplugged = worlds::Unplug::BeforeOpen; }),
                  {Open("error 2"), Open("error 2")}},
        ModelCase{"ChosenWritesFailWithTheirErrorAndTakeNothing",
                  With(Replies({Reply("A", 0)}),
                       [](worlds::PrinterSetup& p) {
                           // A refused write takes no bytes and starts no reply timing, so the
                           // reply comes only after write 1 at 5, and write 2 is refused again.
                           p.failingWrites = {0, 2};
                           p.writeError = platform::kErrorDeviceNotConnected;
                       }),
                  {Connect(), Write(0, "first", "error 1167"), Read(0, 0, 256, "waits"),
                   Fire("nothing due"), Write(5, "second", "took 6"), Fire("at 5: read 0 gets 'A'"),
                   Write(6, "third", "error 1167")}},
        ModelCase{"ShortWriteTakesOnlyItsBytesAndNoneDoNotStartTheTiming",
                  With(Replies({Reply("A", 0)}),
                       [](worlds::PrinterSetup& p) {
                           // Maps a write index to how many bytes it takes: write 0 takes none and
                           // starts no timing, write 1 takes 2 of 6 and starts it at 3.
                           p.shortWrites = {{0, 0}, {1, 2}};
                       }),
                  {Connect(), Write(0, "abc", "took 0"), Next("nothing due"),
                   Write(3, "abcdef", "took 2"), Next("reply at 3 since 3"),
                   Write(4, "abc", "took 3"), Fire("at 3: sends 'A'")}},
        ModelCase{"PrinterUnpluggedAfterAWriteFailsEveryLaterReadAndWrite",
                  With(Replies({Reply("A", 0)}),
                       [](worlds::PrinterSetup& p) { p.unplugged = worlds::Unplug::AfterWrite; }),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "refused, error 1167"),
                   Write(1, "cmd", "error 1167")}},
        ModelCase{"ChosenReadsAreRefusedBeforeTheyStart",
                  With(Replies({Reply("A", 0)}),
                       [](worlds::PrinterSetup& p) {
                           // Maps a read index to its refusal code: read 0 is refused with error
                           // 5, and the reply then goes to read 1.
                           p.failingReads = {{0, 5}};
                       }),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "refused, error 5"),
                   Read(0, 1, 256, "completes 'A'")}},
        ModelCase{"CancelOfAnOrdinaryPrinterEndsTheReadAtOnce",
                  Replies({Reply("A", 10)}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   CancelReaches(5, 0, "ends now"), Fire("at 10: sends 'A'")}},
        ModelCase{
            "LateCancelEndsTheReadWithNothingOnlyWhenItTakesEffect",
            With(worlds::PrinterSetup{}, [](worlds::PrinterSetup& p) { p.lateCancelMs = 3000; }),
            {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
             CancelReaches(700, 0, "ends later"), CancelReaches(900, 0, "ends later"),
             Next("cancel at 3700 since 700"), Fire("at 3700: cancel read 0 cancelled"),
             Fire("nothing due")}},
        ModelCase{"ReplyBeforeALateCancelTakesEffectStillCompletesTheRead",
                  With(Replies({Reply("A", 2000), Reply("B", 0)}),
                       [](worlds::PrinterSetup& p) { p.lateCancelMs = 3000; }),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   CancelReaches(700, 0, "ends later"), Fire("at 2000: read 0 gets 'A'"),
                   Fire("at 2000: sends 'B'"), Read(2100, 1, 256, "completes 'B'")}},
        ModelCase{"CancelThatNeverEndsLeavesTheReadWaitingForAReply",
                  With(Replies({Reply("A", 9000)}),
                       [](worlds::PrinterSetup& p) { p.cancelNeverEnds = true; }),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 256, "waits"),
                   CancelReaches(700, 0, "ends later"), Fire("at 9000: read 0 gets 'A'"),
                   Read(9100, 1, 256, "waits"), CancelReaches(9800, 1, "ends later"),
                   Fire("nothing due")}},
        ModelCase{
            "HangingWriteTakesNothingAndStartsNoTiming",
            With(Replies({Reply("A", 0)}), [](worlds::PrinterSetup& p) { p.hangingWrites = {0}; }),
            {Connect(), Write(0, "cmd", "hangs, took 0"), Next("nothing due"),
             Write(30000, "cmd", "took 3"), Fire("at 30000: sends 'A'")}},
        ModelCase{"EndlessReplyAnswersEveryReadAgainItsDelayAfterTheLast",
                  Replies({worlds::ReplySetup{Bytes("ABC"), 50, std::nullopt, false, true}}),
                  {Connect(), Write(0, "cmd", "took 3"), Read(0, 0, 3, "waits"),
                   Fire("at 50: read 0 gets 'ABC'"), Read(60, 1, 2, "waits"),
                   Fire("at 100: read 1 gets 'AB'"), Read(110, 2, 3, "completes 'C'"),
                   Fire("at 160: sends 'ABC'")}},
        ModelCase{
            "ReplyThatWentOutIsTakenByTheNextReadWhichTimesTheOneAfterIt",
            Replies({Reply("A", 0), Reply("BB", 300)}),
            {Connect(), Next("nothing due"), Write(4, "cmd", "took 3"), Next("reply at 4 since 4"),
             Fire("at 4: sends 'A'"), Next("nothing due"), Read(20, 0, 1, "completes 'A'"),
             Next("reply at 320 since 20"), Fire("at 320: sends 'BB'"),
             Read(330, 1, 2, "completes 'BB'"), Fire("nothing due")}},
        ModelCase{"WhatWentOutIsReadFirstAndAcrossAConnectionGoesOutAgain",
                  Replies({Reply("ABCD", 100)}),
                  {Connect(), Write(0, "cmd", "took 3"), Fire("at 100: sends 'ABCD'"),
                   Read(150, 0, 2, "completes 'AB'"), Fire("nothing due"), Connect(),
                   Write(500, "cmd", "took 3"), Next("reply at 600 since 500"),
                   Fire("at 600: sends 'CD'"), Read(700, 1, 256, "completes 'CD'")}}),
    [](const auto& param) { return param.param.name; });

// A printer that holds device.pnp_option at epl and sample.option at on.
worlds::PrinterSetup Holding(void (*change)(worlds::PrinterSetup&) = [](worlds::PrinterSetup&) {}) {
    worlds::PrinterSetup printer;
    printer.settings = {{"device.pnp_option", "epl"}, {"sample.option", "on"}};
    // Every getvar is answered this long after its question: asked at 10, answered at 40.
    printer.answerDelayMs = 30;
    change(printer);
    return printer;
}

// 40 bytes long, hence "took 40"; the two spaces before the value show that a setvar with more
// than one space between its parts still changes the setting.
const std::string kSetZpl = "\n! U1 setvar \"device.pnp_option\"  \"zpl\"\n";
const std::string kAsk = "\n! U1 getvar \"device.pnp_option\"\n";

// Commands are lines ended by \n or \r, matched in any letter case and possibly split across
// writes; an overlong line is dropped whole, a new Connect drops half a command and unanswered
// questions, and an answer and a scripted reply never share one read.
INSTANTIATE_TEST_SUITE_P(
    Settings, PrinterModelSteps,
    ::testing::Values(
        ModelCase{"SetvarChangesOnlyASettingThePrinterHolds",
                  Holding(),
                  {Connect(), Write(0, kSetZpl, "took 40"),
                   Holds("device.pnp_option=zpl,sample.option=on"),
                   Write(1, "! U1 setvar \"other\" \"x\"\n", "took 24"),
                   Holds("device.pnp_option=zpl,sample.option=on")}},
        ModelCase{"PrinterThatIgnoresSetvarKeepsItsValue",
                  Holding([](worlds::PrinterSetup& p) { p.ignoresSetvar = true; }),
                  {Connect(), Write(0, kSetZpl, "took 40"),
                   Holds("device.pnp_option=epl,sample.option=on")}},
        ModelCase{
            "GetvarIsAnsweredWithTheValueInQuotesItsDelayAfterTheQuestion",
            Holding(),
            {Connect(), Write(0, kSetZpl, "took 40"), Write(10, kAsk, "took 33"),
             Read(12, 0, 256, "waits"), Fire("at 40: read 0 gets '\"zpl\"'"), Fire("nothing due")}},
        ModelCase{"GetvarOfANameThePrinterDoesNotHoldIsAnsweredWithAQuestionMark",
                  Holding(),
                  {Connect(), Write(0, "! U1 getvar \"other\"\n", "took 20"),
                   Read(0, 0, 256, "waits"), Fire("at 30: read 0 gets '\"?\"'")}},
        ModelCase{"PrinterThatNeverAnswersGetvarSendsNothing",
                  Holding([](worlds::PrinterSetup& p) { p.answersGetvar = false; }),
                  {Connect(), Write(0, kAsk, "took 33"), Read(0, 0, 256, "waits"),
                   Fire("nothing due"), Next("nothing due")}},
        ModelCase{
            "CommandsSplitOverWritesEndedByACarriageReturnAndInAnyCaseAreObeyed",
            Holding(),
            {Connect(), Write(0, "! U1 set", "took 8"),
             Write(1, "var \"sample.option\" \"off\"\r! u1 GETVAR \"sample.option\"\r", "took 54"),
             Read(1, 0, 256, "waits"), Fire("at 31: read 0 gets '\"off\"'")}},
        ModelCase{"AnswerInTwoPiecesSendsTheRestItsGapAfterTheFirstWasRead",
                  Holding([](worlds::PrinterSetup& p) {
                      // The answer '"epl"' goes out in two pieces: its first 2 bytes at 30, the
                      // rest 100 after the read that took them, so at 130 although the next read
                      // was posted at 40.
                      p.answerSplit = worlds::PrinterSetup::AnswerSplit{2, 100};
                  }),
                  {Connect(), Write(0, kAsk, "took 33"), Read(0, 0, 256, "waits"),
                   Fire("at 30: read 0 gets '\"e'"), Read(40, 1, 256, "waits"),
                   Fire("at 130: read 1 gets 'pl\"'"), Fire("nothing due")}},
        ModelCase{
            "AnswersAndScriptedRepliesGoInTheOrderTheyAreDueAndNeverMix",
            With(Holding(), [](worlds::PrinterSetup& p) { p.replies = {Reply("RRRR", 100)}; }),
            {Connect(), Write(0, kAsk, "took 33"), Next("reply at 30 since 0"),
             Read(0, 0, 256, "waits"), Fire("at 30: read 0 gets '\"epl\"'"),
             Read(30, 1, 2, "waits"), Fire("at 100: read 1 gets 'RR'"), Write(101, kAsk, "took 33"),
             Read(101, 2, 256, "completes 'RR'"), Read(101, 3, 256, "waits"),
             Fire("at 131: read 3 gets '\"epl\"'")}},
        ModelCase{"ALineLongerThanAnyCommandIsDroppedWhole",
                  Holding(),
                  {Connect(), Write(0, std::string(5000, 'x') + kSetZpl.substr(1), "took 5039"),
                   Holds("device.pnp_option=epl,sample.option=on"), Write(1, kSetZpl, "took 40"),
                   Holds("device.pnp_option=zpl,sample.option=on")}},
        ModelCase{"ASetCommandCutShortChangesNothing",
                  Holding(
                      [](worlds::PrinterSetup& p) {
                          // The first write takes 20 of kSetZpl's 40 bytes, so the newline written
                          // next ends a line holding only part of the command.
                          p.shortWrites = {{0, 20}};
                      }),
                  {Connect(), Write(0, kSetZpl, "took 20"), Write(1, "\n", "took 1"),
                   Holds("device.pnp_option=epl,sample.option=on")}},
        ModelCase{"ANewConnectionForgetsUnansweredQuestionsAndHalfACommand",
                  Holding(),
                  {Connect(), Write(0, kAsk + "! U1 setvar \"sample.option\"", "took 60"),
                   Connect(), Write(5, " \"off\"\n", "took 7"), Read(5, 0, 256, "waits"),
                   Fire("nothing due"), Holds("device.pnp_option=epl,sample.option=on")}}),
    [](const auto& param) { return param.param.name; });

// Only this exact command restarts a printer; a shorter do command or one naming another value
// leaves it on the bus.
const std::string kRestart = "\n! U1 do \"device.reset\" \"\"\n";

// A printer at epl that restarts, away `awayMs` (never without it).
worlds::PrinterSetup Restarting(std::optional<std::uint32_t> awayMs, bool keepsSettings = true) {
    // Builds on Holding's settings and answer delay; a null awayMs means the printer leaves and
    // never returns, and keepsSettings false brings back the settings it was built with when it
    // returns.
    worlds::PrinterSetup printer = Holding();
    printer.restart = worlds::PrinterSetup::Restart{awayMs, keepsSettings};
    return printer;
}

// A restart command at 10 makes the printer leave 200 later, at 210, and come back awayMs after
// leaving, at 8210 for 8000; while away its opens fail with error 2 and its waiting reads end as
// removed.
INSTANTIATE_TEST_SUITE_P(
    Restarts, PrinterModelSteps,
    ::testing::Values(
        ModelCase{"LeavesAShortWhileAfterTheCommandAndComesBackWithWhatItTook",
                  Restarting(8000),
                  {Connect(), Write(0, kSetZpl, "took 40"), Write(10, kRestart, "took 27"),
                   Present("on the bus"), Open("ok"), Fire("at 210: leaves"), Present("away"),
                   Open("error 2"), Fire("at 8210: comes back"), Present("on the bus"),
                   Holds("device.pnp_option=zpl,sample.option=on"), Open("ok"), Connect(),
                   Write(8300, kAsk, "took 33"), Read(8300, 0, 256, "waits"),
                   Fire("at 8330: read 0 gets '\"zpl\"'"), Fire("nothing due")}},
        ModelCase{"OneThatDoesNotKeepItsSettingsComesBackWithThoseOfBeforeTheRun",
                  Restarting(1000, false),
                  {Connect(), Write(0, kSetZpl, "took 40"),
                   Holds("device.pnp_option=zpl,sample.option=on"), Write(0, kRestart, "took 27"),
                   Fire("at 200: leaves"), Holds("device.pnp_option=zpl,sample.option=on"),
                   Fire("at 1200: comes back"), Holds("device.pnp_option=epl,sample.option=on")}},
        ModelCase{"OneThatNeverComesBackStaysAway",
                  Restarting(std::nullopt),
                  {Connect(), Write(0, kRestart, "took 27"), Fire("at 200: leaves"),
                   Fire("nothing due"), Present("away"), Open("error 2")}},
        ModelCase{
            "WhenItLeavesItsReadsEndAsADevicesThatWasRemovedAndItsConnectionFails",
            With(Restarting(500), [](worlds::PrinterSetup& p) { p.replies = {Reply("R", 5000)}; }),
            {Connect(), Write(0, kRestart, "took 27"), Read(1, 0, 256, "waits"),
             Fire("at 200: leaves read 0 removed, error 1167"),
             Read(300, 1, 256, "refused, error 1167"), Write(300, kAsk, "error 1167"),
             Fire("at 700: comes back"), Read(800, 2, 256, "refused, error 1167"), Connect(),
             Write(900, kAsk, "took 33"), Read(900, 3, 256, "waits"),
             Fire("at 930: read 3 gets '\"epl\"'"), Next("reply at 5900 since 900")}},
        ModelCase{"APrinterWithoutRestartIgnoresTheCommand",
                  Holding(),
                  {Connect(), Write(0, kRestart, "took 27"), Fire("nothing due"),
                   Present("on the bus"), Open("ok")}},
        ModelCase{"ASecondCommandWhileItIsLeavingChangesNothing",
                  Restarting(1000),
                  {Connect(), Write(0, kRestart, "took 27"), Write(100, kRestart, "took 27"),
                   Fire("at 200: leaves"), Fire("at 1200: comes back"), Fire("nothing due")}},
        ModelCase{"OnlyTheWholeCommandRestartsIt",
                  Restarting(1000),
                  {Connect(),
                   Write(0, "! U1 do \"device.reset\"\n! U1 do \"device.other\" \"\"\n", "took 49"),
                   Fire("nothing due"), Present("on the bus")}}),
    [](const auto& param) { return param.param.name; });

// The record exists from the command on: leftAt stays empty until the leave fires, then firing at
// 250 and 1250 after a command at 50 fills leftAt and backAt.
TEST(PrinterModelRestarts, RecordsWhenEachRestartLeftAndCameBack) {
    const worlds::PrinterSetup printer = Restarting(1000);
    worlds::PrinterModel model(printer);
    model.Connect();
    model.Write(Bytes(kRestart), 50);
    ASSERT_EQ(model.Restarts().size(), 1u);
    EXPECT_EQ(model.Restarts()[0].commandAt, 50u);
    EXPECT_EQ(model.Restarts()[0].leftAt, std::nullopt);
    model.Fire(250);
    model.Fire(1250);
    EXPECT_EQ(model.Restarts()[0].leftAt, 250u);
    EXPECT_EQ(model.Restarts()[0].backAt, 1250u);
    model.Connect();
    // A second command after the printer is back adds a second record rather than replacing the
    // first.
    model.Write(Bytes(kRestart), 2000);
    ASSERT_EQ(model.Restarts().size(), 2u) << "a printer back on the bus restarts again";
}

// OpenRefusal and WriteRefusal answer by index on a const model without using up an open or a
// write; the indexes are the same zero-based counts failingOpens and failingWrites use.
TEST(PrinterModelAhead, TellsWhichOpensAndWritesItWillRefuse) {
    worlds::PrinterSetup printer;
    printer.failingOpens = {1};
    printer.openError = worlds::kErrorPipeBusy;
    printer.failingWrites = {0};
    printer.writeError = worlds::kErrorPipeNotConnected;
    const worlds::PrinterModel model(printer);
    EXPECT_EQ(model.OpenRefusal(0), std::nullopt);
    EXPECT_EQ(model.OpenRefusal(1), worlds::kErrorPipeBusy);
    EXPECT_EQ(model.WriteRefusal(0), worlds::kErrorPipeNotConnected);
    EXPECT_EQ(model.WriteRefusal(1), std::nullopt);
}

// DueWithTheFirstWrite gives the bytes of a zero-delay reply that the connection's first write
// would make due at once, and nothing once that write has come, when the next reply has a delay,
// or when there are no replies.
TEST(PrinterModelAhead, TellsTheReplyTheFirstWriteOfAConnectionMakesDueAtOnce) {
    const std::vector<std::uint8_t> none;
    const worlds::PrinterSetup twoAtOnce = Replies({Reply("A", 0), Reply("B", 0)});
    worlds::PrinterModel atOnce(twoAtOnce);
    atOnce.Connect();
    EXPECT_EQ(atOnce.DueWithTheFirstWrite(), Bytes("A"));
    atOnce.Write(Bytes("cmd"), 0);
    EXPECT_EQ(atOnce.DueWithTheFirstWrite(), none) << "the first write has come";
    // Reading A takes it, so after Connect the next reply, B, is the one the new first write would
    // bring due.
    atOnce.Read(0, 256, 0);
    atOnce.Connect();
    EXPECT_EQ(atOnce.DueWithTheFirstWrite(), Bytes("B")) << "each connection has its first write";
    const worlds::PrinterSetup oneLater = Replies({Reply("A", 50)});
    EXPECT_EQ(worlds::PrinterModel(oneLater).DueWithTheFirstWrite(), none);
    const worlds::PrinterSetup silent;
    EXPECT_EQ(worlds::PrinterModel(silent).DueWithTheFirstWrite(), none);
}

}  // namespace
}  // namespace velkaro::sim
