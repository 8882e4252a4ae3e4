#include "printerlink/setting_query.h"

#include <algorithm>

#include "test_support.h"

namespace velkaro::testing {
namespace {

// The question as it must reach a printer: a line feed, ! U1 getvar
// "device.pnp_option", a line feed.
const std::string kQueryFrameHex =
    "0A 21 20 55 31 20 67 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F 70 74 69 6F "
    "6E 22 0A";
// What goes to the printer: the question twice, on two lines of one frame.
const std::string kQuestionFrameHex =
    kQueryFrameHex +
    " 21 20 55 31 20 67 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F "
    "70 74 69 6F 6E 22 0A";

std::vector<std::uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// A read that waited and then delivered `count` bytes. A pending read leaves
// ERROR_IO_PENDING, which the calls that succeed after it keep.
Lines Piece(int count) {
    return Concat({Report("ReadFile", kTextIoPending),
                   {"waiting for ReadFile"},
                   Report("WaitForSingleObject", kTextIoPending),
                   Report("GetOverlappedResult", kTextIoPending),
                   {" Bytes Read: " + std::to_string(count)}});
}

// The look before the question on a printer that sent nothing: one read, waited
// for and cancelled.
Lines Look(const std::string& waitText = kTextIoPending) {
    return Concat({Report("ReadFile", kTextIoPending), Report("WaitForSingleObject", waitText)});
}

// The question's write reports its own result, whatever code the look left behind.
Lines Asked(const Lines& look = Look()) {
    return Concat({{"Asking the printer for device.pnp_option"},
                   look,
                   {"Sending 65 bytes to printer.  Please wait...."},
                   Report("WriteFile", kTextSuccess),
                   {"Success: Total Bytes Written: 65 out of 65"}});
}

// The two answers, one after the other, as the printer sends them.
std::vector<std::uint8_t> Twice(std::string_view value) {
    const std::string answer = "\"" + std::string(value) + "\"";
    return Text(answer + answer);
}

Lines TimedOut() {
    return Concat({Report("ReadFile", kTextIoPending),
                   {"waiting for ReadFile"},
                   Report("WaitForSingleObject", kTextIoPending),
                   {"************ReadFile timeout*************"}});
}

TEST(SettingQuery, TheQuestionIsTheGetVariableCommandInTheSetCommandsFrame) {
    EXPECT_EQ(BuildPnpOptionQuery(), "! U1 getvar \"device.pnp_option\"");
    EXPECT_EQ(BuildPnpOptionQuestion(),
              "! U1 getvar \"device.pnp_option\"\n! U1 getvar \"device.pnp_option\"");
    LinkBench bench(WorldOf({PrinterInterface("a")}));
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(BuildPnpOptionQuery());
    ASSERT_EQ(bench.sim.Printers().at(0).writes.size(), 1u);
    EXPECT_EQ(Hex(bench.sim.Printers().at(0).writes[0].bytes), kQueryFrameHex);
}

TEST(SettingQuery, TheValueIsWhatStandsBetweenTheFirstTwoQuotes) {
    struct Case {
        std::string received;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"\"zpl\"", "zpl"},
        {"\"?\"", "?"},
        {"\"\"", ""},
        {std::string("\x02\0\0\"zpl\"", 8), "zpl"},
        {std::string("\"z\0p\"", 5), std::string("z\0p", 3)},
        {"\"zpl\" \"epl\"", "zpl"},
        {"\"zp", std::nullopt},
        {"zpl", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ShownSafely(c.received));
        const auto value = QuotedValue(c.received);
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(std::string(*value), *c.value);
        }
    }
}

// The question goes out twice, so the printer's answer is a value followed at once
// by the same value; whatever it sent before comes first, whole or in pieces.
TEST(SettingQuery, TheAnswerIsTheFirstValueFollowedAtOnceByTheSameValue) {
    struct Case {
        std::string received;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"\"zpl\"\"zpl\"", "zpl"},
        {"\"epl\"\r\n\"epl\"", "epl"},
        {"\"\"\"\"", ""},
        // A stale value before the two answers, in one piece or its last piece only.
        {"\"zpl\"\"epl\"\"epl\"", "epl"},
        {"pl\"\"epl\"\"epl\"", "epl"},
        {"l\"\"epl\"\"epl\"", "epl"},
        {"\"\"\"epl\"\"epl\"", "epl"},
        {"abc\"def\"epl\"\"epl\"", "epl"},
        {std::string("\x02\0\0\"zpl\"\"zpl\"", 13), "zpl"},
        // A stale value equal to the answer says the same.
        {"\"zpl\"\"zpl\"\"zpl\"", "zpl"},
        // A lone value, stale or the first answer alone, is no answer.
        {"\"zpl\"", std::nullopt},
        {"\"zpl\"\"epl\"", std::nullopt},
        {"\"zpl\"\"epl\"\"ep", std::nullopt},
        // Only blanks and line ends may stand between the two.
        {"\"zpl\"x\"zpl\"", std::nullopt},
        {"\"zpl\" \"zpl", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ShownSafely(c.received));
        const auto value = AnswerValue(c.received);
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(std::string(*value), *c.value);
        }
    }
}

TEST(SettingQuery, DeviceBytesAreShownAsPrintableAsciiThatCannotPassForOthers) {
    struct Case {
        std::string bytes;
        const char* shown;
    };
    const Case cases[] = {
        {"zpl", "zpl"},
        {" ~!AZaz09\\>", " ~!AZaz09\\>"},
        {"a\"b", "a<22>b"},
        {"<3C>", "<3C>3C>"},
        {std::string("\0\x1F\x7F", 3), "<00><1F><7F>"},
        {"\r\nexit code 0", "<0D><0A>exit code 0"},
        {"\x80\xFF", "<80><FF>"},
        {"é", "<C3><A9>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownSafely(c.bytes), c.shown);
    }
}

struct AnswerCase {
    const char* what;
    std::vector<worlds::ReplySetup> replies;
    SettingAnswer::Kind kind;
    std::string value;
    Lines lines;  // after the question was written
    std::uint64_t endsAtMs;
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

// The question is the printer's first write, 50 ms after the look before it, so
// its scripted replies are timed from it.
TEST_P(AnswerTable, ReadsTheAnswerInPiecesWithinTwoSeconds) {
    const AnswerCase& c = GetParam();
    LinkBench bench(WorldOf({ScriptedPrinter("a", c.replies)}));
    bench.channel.OpenPrinterHandles(PrinterPath("a"));
    bench.window.ListClear(kStatusList);
    SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
    const SettingAnswer answer = query.AskPnpOption();

    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(bench.Status(), Concat({Asked(), c.lines}));
    EXPECT_EQ(bench.Selected(), static_cast<int>(bench.Status().size()) - 1);
    EXPECT_EQ(bench.sim.NowMs(), c.endsAtMs);
    const auto& printer = bench.sim.Printers().at(0);
    ASSERT_EQ(printer.writes.size(), 1u);
    EXPECT_EQ(Hex(printer.writes[0].bytes), kQuestionFrameHex);
    for (const auto& read : printer.reads) {
        EXPECT_LE(read.bytes, kAnswerLimit);
    }
    EXPECT_EQ(bench.sim.PendingReadCount(), 0u) << "no read outlives the buffer it fills";
    EXPECT_TRUE(bench.sim.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    ::testing::Values(
        AnswerCase{"zpl_in_one_piece",
                   {{Twice("zpl"), 40}},
                   SettingAnswer::Kind::Value,
                   "zpl",
                   Concat({Piece(10), {"Value of device.pnp_option: \"zpl\""}}),
                   90},
        AnswerCase{"zpl_in_two_pieces",
                   {{Text("\"z"), 40}, {Text("pl\"\"zpl\""), 30}},
                   SettingAnswer::Kind::Value,
                   "zpl",
                   Concat({Piece(2), Piece(8), {"Value of device.pnp_option: \"zpl\""}}),
                   120},
        AnswerCase{"the_second_answer_later",
                   {{Text("\"zpl\""), 40}, {Text("\"zpl\""), 30}},
                   SettingAnswer::Kind::Value,
                   "zpl",
                   Concat({Piece(5), Piece(5), {"Value of device.pnp_option: \"zpl\""}}),
                   120},
        AnswerCase{"another_value",
                   {{Twice("epl"), 40}},
                   SettingAnswer::Kind::Value,
                   "epl",
                   Concat({Piece(10), {"Value of device.pnp_option: \"epl\""}}),
                   90},
        AnswerCase{"unknown_name",
                   {{Twice("?"), 40}},
                   SettingAnswer::Kind::Value,
                   "?",
                   Concat({Piece(6), {"Value of device.pnp_option: \"?\""}}),
                   90},
        AnswerCase{"bytes_before_the_value_are_passed_over",
                   {{Text("\x02\r\n\"zpl\"\"zpl\""), 40}},
                   SettingAnswer::Kind::Value,
                   "zpl",
                   Concat({Piece(13), {"Value of device.pnp_option: \"zpl\""}}),
                   90},
        // A stale value after the question, at several moments before the answers.
        AnswerCase{"a_stale_value_before_the_answers",
                   {{Text("\"zpl\""), 10}, {Twice("epl"), 30}},
                   SettingAnswer::Kind::Value,
                   "epl",
                   Concat({Piece(5), Piece(10), {"Value of device.pnp_option: \"epl\""}}),
                   90},
        AnswerCase{"a_stale_value_just_before_the_answers",
                   {{Text("\"zpl\""), 39}, {Twice("epl"), 1}},
                   SettingAnswer::Kind::Value,
                   "epl",
                   Concat({Piece(5), Piece(10), {"Value of device.pnp_option: \"epl\""}}),
                   90},
        AnswerCase{"a_stale_value_in_pieces",
                   {{Text("\"z"), 10}, {Text("pl\""), 100}, {Twice("epl"), 0}},
                   SettingAnswer::Kind::Value,
                   "epl",
                   Concat({Piece(2),
                           Piece(3),
                           {"Read completed immediately"},
                           Report("ReadFile", kTextIoPending),
                           {" Bytes Read: 10", "Value of device.pnp_option: \"epl\""}}),
                   160},
        AnswerCase{"a_stale_value_followed_by_nothing_is_no_answer",
                   {{Text("\"zpl\""), 40}},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({Piece(5),
                           TimedOut(),
                           {"No value of device.pnp_option came back, only: \"<22>zpl<22>\""}}),
                   // The first wait was charged in full, though it ended at 40 ms.
                   1990},
        AnswerCase{"control_bytes_in_the_value_are_shown_safely",
                   {{Twice("z\r\nexit code 0"), 40}},
                   SettingAnswer::Kind::Value,
                   "z\r\nexit code 0",
                   Concat({Piece(32), {"Value of device.pnp_option: \"z<0D><0A>exit code 0\""}}),
                   90},
        // Twenty waits of 100 ms, and then the read is cancelled.
        AnswerCase{"no_answer",
                   {},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({TimedOut(), {"No value of device.pnp_option came back"}}),
                   2050},
        AnswerCase{"answer_a_millisecond_too_late",
                   {{Twice("zpl"), 2001}},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({TimedOut(), {"No value of device.pnp_option came back"}}),
                   2050},
        // The answers complete the read as its last wait times out, before the
        // cancel takes: they were read all the same, and are the answer.
        AnswerCase{
            "answers_that_complete_the_read_before_its_cancel",
            {{Text("\r\n"), 1850}, {Twice("zpl"), 0, std::nullopt, true}},
            SettingAnswer::Kind::Value,
            "zpl",
            Concat({Piece(2),
                    TimedOut(),
                    {" Bytes Read before the cancel: 10", "Value of device.pnp_option: \"zpl\""}}),
            2000},
        AnswerCase{"answer_as_the_time_ends",
                   {{Twice("zpl"), 2000}},
                   SettingAnswer::Kind::Value,
                   "zpl",
                   Concat({Piece(10), {"Value of device.pnp_option: \"zpl\""}}),
                   2050},
        AnswerCase{"an_answer_that_never_closes_is_no_value",
                   {{Text("\"zp"), 40}},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({Piece(3),
                           TimedOut(),
                           {"No value of device.pnp_option came back, only: \"<22>zp\""}}),
                   1990},
        // The cap holds over pieces: the second read asks only for what is left.
        AnswerCase{"two_pieces_stop_at_the_limit",
                   {{Filled(100, '"', 'A'), 40}, {Filled(100, 'B', 'B'), 30}},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({Piece(100),
                           Piece(28),
                           {"No value of device.pnp_option came back, only: \"<22>" +
                            std::string(99, 'A') + std::string(28, 'B') + "\""}}),
                   120},
        // Only 128 bytes are read, however much the device sends.
        AnswerCase{"a_flood_stops_at_the_limit",
                   {{Filled(1000, 'A', 'A'), 40}},
                   SettingAnswer::Kind::NoAnswer,
                   "",
                   Concat({Piece(128),
                           {"No value of device.pnp_option came back, only: \"" +
                            std::string(128, 'A') + "\""}}),
                   90}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// The look before the question stops at its bound, and a printer whose output
// reaches it is not asked: its answer could not be told from the rest.
TEST(SettingQuery, APrinterWhoseOutputReachesTheLooksBoundIsNotAsked) {
    struct Case {
        std::size_t waiting;
        SettingAnswer::Kind kind;
    };
    const Case cases[] = {
        {kEarlierOutputLimit - 1, SettingAnswer::Kind::Value},
        {kEarlierOutputLimit, SettingAnswer::Kind::KeptSending},
        {kEarlierOutputLimit + 1, SettingAnswer::Kind::KeptSending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        worlds::InterfaceSetup device = PrinterInterface("a");
        device.printer->settings = {{"device.pnp_option", "epl"}};
        device.printer->waitingOutput = std::vector<std::uint8_t>(c.waiting, 'A');
        LinkBench bench(WorldOf({device}));
        bench.channel.OpenPrinterHandles(device.path);
        SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
        EXPECT_EQ(query.AskPnpOption().kind, c.kind);
        const bool asked = c.kind != SettingAnswer::Kind::KeptSending;
        EXPECT_EQ(bench.sim.Printers().at(0).writes.size(), asked ? 1u : 0u);
        if (!asked) {
            EXPECT_EQ(bench.Status().back(),
                      "The printer kept sending: 16384 bytes before the question; it is not asked");
        }
        EXPECT_EQ(bench.sim.PendingReadCount(), 0u);
        EXPECT_TRUE(bench.sim.Violations().empty());
    }
}

TEST(SettingQuery, ADeviceThatDribblesRunsOutOfTimeAfterTwentyReads) {
    // Every piece completes a read at once with nothing in it: each read is
    // charged a slice, so the reading ends.
    std::vector<worlds::ReplySetup> replies(50, worlds::ReplySetup{{}, 0});
    LinkBench bench(WorldOf({ScriptedPrinter("a", replies)}));
    bench.channel.OpenPrinterHandles(PrinterPath("a"));
    SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
    EXPECT_EQ(query.AskPnpOption().kind, SettingAnswer::Kind::NoAnswer);
    // and the read before the question, which found nothing waiting.
    EXPECT_EQ(bench.sim.Printers().at(0).reads.size(), 21u);
    EXPECT_EQ(bench.Status().back(), "No value of device.pnp_option came back");

    // One byte every 50 ms: twenty pieces, each charged a whole slice, end the
    // reading long before the value would close.
    std::vector<worlds::ReplySetup> slow{{Text("\""), 50}};
    slow.resize(40, worlds::ReplySetup{Text("a"), 50});
    LinkBench slowBench(WorldOf({ScriptedPrinter("b", slow)}));
    slowBench.channel.OpenPrinterHandles(PrinterPath("b"));
    SettingQuery slowQuery(slowBench.devices, slowBench.log, slowBench.channel, slowBench.writer,
                           slowBench.reader);
    EXPECT_EQ(slowQuery.AskPnpOption().kind, SettingAnswer::Kind::NoAnswer);
    EXPECT_EQ(slowBench.sim.Printers().at(0).reads.size(), 21u);
    // The look before the question waits 50 ms; the answer then gets its two seconds.
    EXPECT_LE(slowBench.sim.NowMs(), kEarlierOutputSliceMs + 2000u);
    EXPECT_EQ(slowBench.sim.PendingReadCount(), 0u);
}

TEST(SettingQuery, FailuresEndTheReadingWithoutAValue) {
    struct Case {
        const char* what;
        worlds::PrinterSetup printer;
        worlds::WorldSetup world;
        Lines lines;
    };
    worlds::PrinterSetup failingRead;
    // Read 0 is the one before the question.
    failingRead.failingReads = {{1, platform::kErrorDeviceNotConnected}};
    worlds::PrinterSetup unplugged;
    unplugged.replies = {{{}, 40, platform::kErrorDeviceNotConnected}};
    worlds::PrinterSetup silent;
    silent.answersGetvar = false;
    worlds::WorldSetup noEvent;
    noEvent.createEventFailures = 1;
    const std::string notConnected = "The device is not connected.";  // ERROR_DEVICE_NOT_CONNECTED
    const Case cases[] = {
        {"a read that fails at once",
         failingRead,
         {},
         Concat({Report("ReadFile", notConnected), {"Error in ReadFile"}})},
        {"a read that ends with an error",
         unplugged,
         {},
         Concat({Report("ReadFile", kTextIoPending),
                 {"waiting for ReadFile"},
                 Report("WaitForSingleObject", kTextIoPending),
                 Report("GetOverlappedResult", notConnected),
                 {"Error in GetOverlappedResult"}})},
        {"no read event to wait on", silent, noEvent,
         Concat({Report("ReadFile", kTextIoPending),
                 {"waiting for ReadFile"},
                 Report("WaitForSingleObject", kTextInvalidHandle),
                 {"Readfile undefined error"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        worlds::WorldSetup world = c.world;
        worlds::InterfaceSetup device;
        device.path = PrinterPath("a");
        device.printer = c.printer;
        world.interfaces = {device};
        LinkBench bench(world);
        bench.channel.OpenPrinterHandles(device.path);
        bench.window.ListClear(kStatusList);
        SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
        EXPECT_EQ(query.AskPnpOption().kind, SettingAnswer::Kind::NoAnswer);
        const Lines look = c.world.createEventFailures != 0 ? Look(kTextInvalidHandle) : Look();
        EXPECT_EQ(bench.Status(),
                  Concat({Asked(look), c.lines, {"No value of device.pnp_option came back"}}));
        EXPECT_EQ(bench.sim.PendingReadCount(), 0u);
        EXPECT_TRUE(bench.sim.Violations().empty());
    }
}

// The read before a question waits longer for a reply only when an earlier read
// gave one up; its own cancel, which found nothing there, gives up nothing, so a
// second question on the same handles gets the short wait every look's read gets.
TEST(SettingQuery, TheReadBeforeTheQuestionWaitsLongerOnlyForAReplyThatWasGivenUp) {
    struct Case {
        const char* what;
        bool answersGetvar;
        // The set command and its reply read come between the two questions; the
        // reply is timed from the first question, the connection's first write.
        std::optional<worlds::ReplySetup> reply;
        std::uint64_t waitedMs;  // by the read before the second question
    };
    const Case cases[] = {
        {"a question that was answered", true, std::nullopt, kEarlierOutputSliceMs},
        {"a reply read that was given up", true, worlds::ReplySetup{{0x02}, 5000},
         kEarlierOutputWaitMs},
        {"a question that was not answered", false, std::nullopt, kEarlierOutputWaitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        worlds::InterfaceSetup device = PrinterInterface("a");
        if (c.reply) {
            device.printer->replies = {*c.reply};
        }
        device.printer->answersGetvar = c.answersGetvar;
        LinkBench bench(WorldOf({device}));
        bench.channel.OpenPrinterHandles(device.path);
        SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
        query.AskPnpOption();
        if (c.reply) {
            ASSERT_TRUE(bench.writer.SendFramedCommand(BuildPnpOptionCommand()));
            bench.reader.ReadPrinterReply();
        }
        const std::size_t before = bench.sim.Printers().at(0).reads.size();
        const std::uint64_t askedAt = bench.sim.NowMs();
        query.AskPnpOption();

        const auto& reads = bench.sim.Printers().at(0).reads;
        ASSERT_GT(reads.size(), before);
        const auto& look = reads[before];
        EXPECT_EQ(look.startedAtMs, askedAt);
        EXPECT_EQ(look.end, sim::ReadEnd::Cancelled) << "nothing was sent before the question";
        EXPECT_EQ(look.endedAtMs - look.startedAtMs, c.waitedMs);
        EXPECT_EQ(bench.sim.PendingReadCount(), 0u);
        EXPECT_TRUE(bench.sim.Violations().empty());
    }
}

TEST(SettingQuery, AQuestionThatDidNotGoOutWholeIsNotAskedAndNothingIsRead) {
    worlds::InterfaceSetup device = PrinterInterface("a", {{Text("\"zpl\""), 40}});
    device.printer->failingWrites = {0};
    LinkBench bench(WorldOf({device}));
    bench.channel.OpenPrinterHandles(device.path);
    bench.window.ListClear(kStatusList);
    SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);
    // Only the read before the question, which finds nothing waiting.
    EXPECT_CALL(bench.devices, ReadFile).Times(1);

    EXPECT_EQ(query.AskPnpOption().kind, SettingAnswer::Kind::NotAsked);
    EXPECT_EQ(bench.Status(), Concat({{"Asking the printer for device.pnp_option"},
                                      Look(),
                                      {"Sending 65 bytes to printer.  Please wait...."},
                                      Report("WriteFile", kTextGenFailure),
                                      {"Failed: Total Bytes Written: 0 out of 65",
                                       "No value of device.pnp_option came back"}}));
    ASSERT_EQ(bench.window.MessageBoxes().size(), 1u);
    EXPECT_EQ(bench.window.MessageBoxes()[0].text, "Error writing");
}

TEST(SettingQuery, AReplyReadTheSystemWouldNotCancelLeavesNothingToAskWith) {
    // The reply read still owns the read record: starting another read on it would
    // be a fault, so the printer is not asked.
    worlds::WorldSetup world = WorldOf({PrinterInterface("a", {{Text("\"zpl\""), 5000}})});
    world.failingCancels = {{0, platform::kErrorGenFailure}};
    LinkBench bench(world);
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(BuildPnpOptionCommand());
    bench.reader.ReadPrinterReply();
    ASSERT_TRUE(bench.channel.ReadUnfinished());
    bench.window.ListClear(kStatusList);
    SettingQuery query(bench.devices, bench.log, bench.channel, bench.writer, bench.reader);

    EXPECT_EQ(query.AskPnpOption().kind, SettingAnswer::Kind::NotAsked);
    EXPECT_EQ(bench.Status(),
              (Lines{"Asking the printer for device.pnp_option",
                     "An earlier read on this printer has not ended; nothing is asked",
                     "No value of device.pnp_option came back"}));
    EXPECT_EQ(bench.sim.Printers().at(0).writes.size(), 1u) << "only the set command";
    EXPECT_TRUE(bench.sim.Violations().empty());

    // The next open closes the handle, which ends the read.
    bench.channel.OpenPrinterHandles(PrinterPath("a"));
    EXPECT_FALSE(bench.channel.ReadUnfinished());
}

}  // namespace
}  // namespace velkaro::testing
