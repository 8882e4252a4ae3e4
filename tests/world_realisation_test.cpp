// What Wine can show of a world: the virtual printer refuses, with the JSON path
// of the first thing it cannot show, every world that would make the real program
// behave differently from the simulation, and turns the rest into printers.
#include <gtest/gtest.h>

#include <string>

#include "world_file.h"
#include "world_printers.h"

namespace {

using velkaro::simrunner::ParseWorld;
using velkaro::simrunner::WorldError;
using vprinter::Behaviour;
using vprinter::PrintersOfWorld;
using vprinter::ReplyTiming;

// A device path in the one form Wine lists, as a JSON string's contents.
std::string Path(const std::string& serial, const std::string& pid = "0100") {
    return R"(\\\\?\\usb#vid_0a5f&pid_)" + pid + "#" + serial +
           R"(#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
}

std::string OneInterface(const std::string& members) {
    return R"({"interfaces": [{"path": ")" + Path("prn0001") + "\"" + members + "}]}";
}

struct RefusalCase {
    std::string name;
    std::string world;
    std::string path;  // the JSON path the refusal must name
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class WineRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WineRefuses, NamingTheJsonPathOfTheFirstThingItCannotShow) {
    const auto world = ParseWorld(GetParam().world);
    try {
        PrintersOfWorld(world);
        FAIL() << "accepted a world Wine cannot show";
    } catch (const WorldError& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.substr(0, what.find(':')), GetParam().path) << what;
        EXPECT_NE(what.find("Wine cannot show this"), std::string::npos) << what;
    }
}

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
                    "$.interfaces[0].printer.hang_up_read_ms"}),
    [](const auto& param) { return param.param.name; });

TEST(WineShows, EachInterfaceAsADeviceAndEachPrinterAsItsBehaviour) {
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
    const auto printers = PrintersOfWorld(world);
    ASSERT_EQ(printers.size(), 5u);
    EXPECT_EQ(printers[0].vendorId, 0x046D);
    EXPECT_EQ(printers[0].productId, 0xC52B);
    EXPECT_EQ(printers[0].serial, "7&2b3c4d5e&0&2");
    EXPECT_EQ(printers[0].behaviour, Behaviour::NoLink);
    EXPECT_EQ(printers[1].behaviour, Behaviour::Answer);
    ASSERT_EQ(printers[1].replies.size(), 3u);
    EXPECT_EQ(printers[1].replies[0].timing, ReplyTiming::Ready);
    EXPECT_EQ(printers[1].replies[1].timing, ReplyTiming::InWait);
    EXPECT_EQ(printers[1].replies[2].timing, ReplyTiming::AfterWait);
    EXPECT_EQ(printers[1].replies[2].delayMs, 2500u);
    EXPECT_EQ(printers[2].behaviour, Behaviour::BreakWrite);
    EXPECT_EQ(printers[3].behaviour, Behaviour::RefuseWrite);
    EXPECT_EQ(printers[3].hangUpTiming, ReplyTiming::InWait);
    EXPECT_EQ(printers[4].behaviour, Behaviour::NoLink);
    EXPECT_EQ(vprinter::DevicePath(printers[1]),
              "\\\\?\\usb#vid_0a5f&pid_0100#a1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

}  // namespace
