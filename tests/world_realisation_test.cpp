// What Wine can show of a world: the virtual printer refuses, with the JSON path
// of the first thing it cannot show, every world that would make the real program
// behave differently from the simulation, and turns the rest into devices, each
// with the printer the model plays behind it.
#include <gtest/gtest.h>

#include <string>

#include "world/printer_model.h"
#include "world/world_reader.h"
#include "world_devices.h"

namespace {

using velkaro::worlds::JsonError;
using velkaro::worlds::ParseWorld;
using velkaro::worlds::PrinterModel;
using virtual_printer::DevicesOfWorld;

// A device path in the one form Wine lists, as a JSON string's contents.
std::string Path(const std::string& serial, const std::string& pid = "0100") {
    return R"(\\\\?\\usb#vid_0a5f&pid_)" + pid + "#" + serial +
           R"(#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
}

// Builds one interface on the prn0001 path. members is pasted right after the path's closing
// quote, so it must begin with a comma, as in R"(, "flags": 3)".
std::string OneInterface(const std::string& members) {
    return R"({"interfaces": [{"path": ")" + Path("prn0001") + "\"" + members + "}]}";
}

// name labels the generated test and the printed case; path is compared with everything before the
// first colon of the message.
struct RefusalCase {
    std::string name;
    std::string world;
    std::string path;  // the JSON path the refusal must name
};

// Lets gtest print a failing case by its name instead of as a dump of bytes.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class WineRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WineRefuses, NamingTheJsonPathOfTheFirstThingItCannotShow) {
    // ParseWorld sits outside the try, so every world must pass the reader: a JsonError from the
    // reader errors the test instead of counting as the refusal. These cases therefore test only
    // what DevicesOfWorld refuses.
    const auto world = ParseWorld(GetParam().world);
    try {
        DevicesOfWorld(world);
        FAIL() << "accepted a world Wine cannot show";
    } catch (const JsonError& error) {
        const std::string what = error.what();
        // Cutting at the first ':' means an expected path cannot itself contain a colon; the
        // message must also hold the phrase "Wine cannot show this".
        EXPECT_EQ(what.substr(0, what.find(':')), GetParam().path) << what;
        EXPECT_NE(what.find("Wine cannot show this"), std::string::npos) << what;
    }
}

// The two ordering cases name the later interface, [1], not a field. Serial prn0002 before prn0001
// is refused, and so is pid 0101 before pid 0100, even though serial "a" comes before "b".
INSTANTIATE_TEST_SUITE_P(
    Worlds, WineRefuses,
    ::testing::Values(
        RefusalCase{"UpperCasePath", R"({"interfaces": [{"path": ")" + Path("PRN0001") + "\"}]}",
                    "$.interfaces[0].path"},
        RefusalCase{"PathOfAnotherForm", R"({"interfaces": [{"path": "\\\\?\\hid#x"}]})",
                    "$.interfaces[0].path"},
        RefusalCase{"SerialWithUnderscore",
                    R"({"interfaces": [{"path": ")" + Path("prn_1") + "\"}]}",
                    "$.interfaces[0].path"},
        RefusalCase{"OutOfRegistryOrder",
                    R"({"interfaces": [{"path": ")" + Path("prn0002") + R"("}, {"path": ")" +
                        Path("prn0001") + "\"}]}",
                    "$.interfaces[1]"},
        RefusalCase{"HigherPidListedFirst",
                    R"({"interfaces": [{"path": ")" + Path("a", "0101") + R"("}, {"path": ")" +
                        Path("b", "0100") + "\"}]}",
                    "$.interfaces[1]"},
        RefusalCase{"FlagsOtherThanOne", OneInterface(R"(, "flags": 3)"), "$.interfaces[0].flags"},
        RefusalCase{"DetailQuirk", OneInterface(R"(, "detail": "fetch-writes-no-path")"),
                    "$.interfaces[0].detail"},
        RefusalCase{"OpenErrorOtherThanTwo", OneInterface(R"(, "open_error": 5)"),
                    "$.interfaces[0].open_error"},
        RefusalCase{"ClassSetFault",
                    R"({"interfaces": [], "class_devs_error": "ERROR_INVALID_PARAMETER"})",
                    "$.class_devs_error"},
        RefusalCase{"EventFault", R"({"interfaces": [], "create_event_failures": 1})",
                    "$.create_event_failures"},
        RefusalCase{
            "CloseDuringProcessMessages",
            R"({"interfaces": [], "close_window": {"during": "process-messages", "index": 0}})",
            "$.close_window.during"},
        RefusalCase{"SecondWriteFails", OneInterface(R"(, "printer": {"failing_writes": [1]})"),
                    "$.interfaces[0].printer.failing_writes"},
        RefusalCase{"WriteFailsWithAnotherError",
                    OneInterface(R"(, "printer": {"failing_writes": [0], "write_error": 31})"),
                    "$.interfaces[0].printer.write_error"},
        RefusalCase{"FirstOpenRefused", OneInterface(R"(, "printer": {"failing_opens": [0]})"),
                    "$.interfaces[0].printer.failing_opens"},
        RefusalCase{"ReplyLongerThanTheProgramsRead",
                    OneInterface(R"(, "printer": {"replies": [{"count": 257}]})"),
                    "$.interfaces[0].printer.replies[0]"},
        RefusalCase{"EmptyReply", OneInterface(R"(, "printer": {"replies": [{"hex": ""}]})"),
                    "$.interfaces[0].printer.replies[0]"},
        RefusalCase{"ReplyAtTheEdgeOfTheWait",
                    OneInterface(R"(, "printer": {"replies": [{"count": 4, "delay_ms": 701}]})"),
                    "$.interfaces[0].printer.replies[0].delay_ms"},
        RefusalCase{
            "LaterReplyCloseToThePrevious",
            OneInterface(
                R"(, "printer": {"replies": [{"count": 256}, {"count": 4, "delay_ms": 100}]})"),
            "$.interfaces[0].printer.replies[1].delay_ms"},
        RefusalCase{"HangUpAtTheEdgeOfTheWait",
                    OneInterface(R"(, "printer": {"hang_up_read_ms": 1500})"),
                    "$.interfaces[0].printer.hang_up_read_ms"},
        RefusalCase{
            "PrinterThatHangsUpAndRestarts",
            OneInterface(R"(, "printer": {"hang_up_read_ms": 150, "restart": {"away_ms": 1000}})"),
            "$.interfaces[0].printer.restart"},
        RefusalCase{"AbsenceShorterThanASecond",
                    OneInterface(R"(, "printer": {"restart": {"away_ms": 999}})"),
                    "$.interfaces[0].printer.restart.away_ms"},
        RefusalCase{"OneLookFails",
                    R"({"interfaces": [], "failing_class_devs": [{"call": 1, "error": 5}]})",
                    "$.failing_class_devs"},
        RefusalCase{"AnswerBeforeTheProgramReadsForIt",
                    OneInterface(R"(, "printer": {"answer_delay_ms": 0})"),
                    "$.interfaces[0].printer.answer_delay_ms"},
        RefusalCase{"AnswerAfterTheProgramsWait",
                    OneInterface(R"(, "printer": {"answer_delay_ms": 2500})"),
                    "$.interfaces[0].printer.answer_delay_ms"},
        RefusalCase{"RestOfAnAnswerCloseToItsFirstPiece",
                    OneInterface(R"(, "printer": {"answer_split": {"bytes": 2, "gap_ms": 50}})"),
                    "$.interfaces[0].printer.answer_split.gap_ms"},
        RefusalCase{
            "AnswerLongerThanTheProgramsRead",
            OneInterface(R"(, "printer": {"settings": {"a": ")" + std::string(255, 'x') + R"("}})"),
            "$.interfaces[0].printer.settings[\"a\"]"},
        RefusalCase{"ReplyForEver",
                    OneInterface(R"(, "printer": {"replies": [{"count": 256, "delay_ms": 150,)"
                                 R"( "endless": true}]})"),
                    "$.interfaces[0].printer.replies[0].endless"},
        RefusalCase{"CancelThatEndsLate", OneInterface(R"(, "printer": {"late_cancel_ms": 3000})"),
                    "$.interfaces[0].printer.late_cancel_ms"},
        RefusalCase{"CancelThatNeverEnds",
                    OneInterface(R"(, "printer": {"late_cancel_ms": "never"})"),
                    "$.interfaces[0].printer.late_cancel_ms"},
        RefusalCase{"HangingWriteWithoutTheWatchdog",
                    OneInterface(R"(, "printer": {"hanging_writes": [0]})"),
                    "$.interfaces[0].printer.hanging_writes"},
        RefusalCase{"SecondWriteHangs",
                    R"({"args": ["/quiet"], "interfaces": [{"path": ")" + Path("prn0001") +
                        R"(", "printer": {"hanging_writes": [1]}}]})",
                    "$.interfaces[0].printer.hanging_writes"},
        RefusalCase{
            "RunLockHeldByAnotherRun",
            R"({"args": ["/quiet"], "run_lock": {"held_until_ms": 1000}, "interfaces": []})",
            "$.run_lock"},
        RefusalCase{"RunLockThatCannotBeMade",
                    R"({"args": ["/quiet"], "run_lock": {"fails": {"call": "CreateMutexW"}}, )"
                    R"("interfaces": []})",
                    "$.run_lock"}),
    [](const auto& param) { return param.param.name; });

// Five interfaces: one of another vendor and product, three printers, and a plain path with no
// printer. Replies at 0, 300 and 2500 ms and a hang-up at 150 ms are accepted here, unlike the 701
// ms reply and the 1500 ms hang-up refused above.
TEST(WineShows, EachInterfaceAsADeviceWithThePrinterTheModelPlays) {
    const auto world = ParseWorld(
        R"({"interfaces": [)"
        R"({"path": "\\\\?\\usb#vid_046d&pid_c52b#7&2b3c4d5e&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},)"
        R"({"path": ")" +
        Path("a1") +
        R"(", "printer": {"replies": [{"count": 40, "delay_ms": 0},)"
        R"({"count": 4, "delay_ms": 300}, {"count": 4, "delay_ms": 2500}]}},)"
        R"({"path": ")" +
        Path("b2") +
        R"(", "printer": {"failing_writes": [0], "write_error": 233}},)"
        R"({"path": ")" +
        Path("c3") +
        R"(", "printer": {"failing_opens": [1], "hang_up_read_ms": 150}},)"
        R"({"path": ")" +
        Path("d4") + R"("}]})");
    const auto devices = DevicesOfWorld(world);
    ASSERT_EQ(devices.size(), 5u);
    // The ids come from the vid_ and pid_ fields of the path, and the serial is everything between
    // the next two '#', '&' included.
    EXPECT_EQ(devices[0].vendorId, 0x046D);
    EXPECT_EQ(devices[0].productId, 0xC52B);
    EXPECT_EQ(devices[0].serial, "7&2b3c4d5e&0&2");
    EXPECT_EQ(devices[0].printer, nullptr) << "no link: opening the path fails";
    ASSERT_NE(devices[1].printer, nullptr);
    // The device points at the printer inside the parsed world rather than at a copy, so the world
    // must outlive its devices.
    EXPECT_EQ(devices[1].printer, &*world.simulated.interfaces[1].printer);
    ASSERT_EQ(devices[1].printer->replies.size(), 3u);
    ASSERT_NE(devices[2].printer, nullptr);
    // write_error 233 on write 0 is accepted, where 31 was refused, and the model reports the
    // failing write as kBrokenWriteError.
    EXPECT_EQ(PrinterModel(*devices[2].printer).WriteRefusal(0), virtual_printer::kBrokenWriteError)
        << "the printer holds the first write and drops the connection under it";
    ASSERT_NE(devices[3].printer, nullptr);
    // failing_opens [1] leaves the first open alone and refuses the second, whereas failing_opens
    // [0] was refused.
    EXPECT_EQ(PrinterModel(*devices[3].printer).OpenRefusal(1), virtual_printer::kRefusedOpenError)
        << "the printer takes one connection";
    // A path in the printer's own form still gets no printer when the world gives it none.
    EXPECT_EQ(devices[4].printer, nullptr);
    // DevicePath rebuilds the path from the device's fields, in the same form that Path gives once
    // the JSON is unescaped.
    EXPECT_EQ(virtual_printer::DevicePath(devices[1]),
              "\\\\?\\usb#vid_0a5f&pid_0100#a1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

// On the wall clock, what the program's pause and wait can see is sent on its read;
// what comes at once or clearly after the wait keeps its delay.
TEST(WineShows, RepliesAndHangUpsInTheProgramsWaitAsPacedByItsRead) {
    // A delay of 0 ms lies outside the wait, 1 ms up to kReadWindowMs lies inside it, and 2500 ms
    // lies clearly after it.
    EXPECT_FALSE(virtual_printer::InTheProgramsWait(0));
    EXPECT_TRUE(virtual_printer::InTheProgramsWait(1));
    EXPECT_TRUE(virtual_printer::InTheProgramsWait(150));
    EXPECT_TRUE(virtual_printer::InTheProgramsWait(300));
    EXPECT_TRUE(virtual_printer::InTheProgramsWait(virtual_printer::kReadWindowMs));
    EXPECT_FALSE(virtual_printer::InTheProgramsWait(2500));
}

// A run with arguments has the write watchdog: the printer holds the first write
// (its pipe takes nothing by itself) and never completes it, until the program
// cancels it.
TEST(WineShows, AFirstWriteThatHangsInARunWithTheWatchdog) {
    // The args make this a run with the watchdog. The refused cases show that the same hanging
    // write in a run without args, and a hang on write 1 even with /quiet, are not shown.
    const auto world = ParseWorld(R"({"args": ["/quiet", "/log", "C:\\velkaro\\run.log"],)"
                                  R"( "interfaces": [{"path": ")" +
                                  Path("prn0001") + R"(", "printer": {"hanging_writes": [0]}}]})");
    const auto devices = DevicesOfWorld(world);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_NE(devices[0].printer, nullptr);
    // WriteHangs reports write 0 as a write the model holds until the program cancels it.
    EXPECT_TRUE(PrinterModel(*devices[0].printer).WriteHangs(0));
}

// The printer leaves the bus and comes back when the model says, with or without
// its settings, or never comes back.
TEST(WineShows, PrintersThatRestart) {
    // Absences of 8000 and 3000 ms are accepted, where 999 ms was refused; "never" is kept as an
    // empty awayMs.
    const auto world =
        ParseWorld(R"({"args": ["/verify", "/restart"], "interfaces": [)"
                   R"({"path": ")" +
                   Path("a1") +
                   R"(", "printer": {"restart": {"away_ms": 8000}}},)"
                   R"({"path": ")" +
                   Path("b2") +
                   R"(", "printer": {"restart": {"away_ms": 3000, "keeps_settings": false}}},)"
                   R"({"path": ")" +
                   Path("c3") + R"(", "printer": {"restart": {"away_ms": "never"}}}]})");
    const auto devices = DevicesOfWorld(world);
    ASSERT_EQ(devices.size(), 3u);
    // The ASSERT inside the loop stops at the first device without a printer, before restart is
    // read through it.
    for (const auto& device : devices) {
        ASSERT_NE(device.printer, nullptr);
        EXPECT_TRUE(device.printer->restart.has_value());
    }
    EXPECT_EQ(devices[0].printer->restart->awayMs, 8000u);
    // keeps_settings false is carried through to the device's printer.
    EXPECT_FALSE(devices[1].printer->restart->keepsSettings);
    EXPECT_EQ(devices[2].printer->restart->awayMs, std::nullopt);
}

}  // namespace
