// The system message texts FormatMessageA stores, and the code page paths and
// texts cross the system boundary in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_support.h"

namespace velkaro::sim {
namespace {

using namespace simtest;
using platform::Handle;
using platform::Overlapped;

// --- message texts ------------------------------------------------------------------------

struct MessageCase {
    std::string name;
    std::uint32_t flags;
    std::uint32_t id;
    std::uint32_t size;
    std::uint32_t result;
    std::uint32_t error;  // the saved error code afterwards
    std::string text;     // what the buffer holds up to its first NUL
    bool violation;
};

class SimFormatMessage : public ::testing::TestWithParam<MessageCase> {};

// LeaveMarkerError first puts kMarkerError in the saved error code, so a case that expects
// kMarkerError afterwards proves the call left the last error alone, while a failing case must
// replace it with its own code.
TEST_P(SimFormatMessage, StoresTheWholeTextOrNothing) {
    const MessageCase& c = GetParam();
    Link link;
    link.LeaveMarkerError();
    constexpr std::size_t kGuard = 32;
    // The first c.size bytes are zeroed and 32 '#' guard bytes follow; any '#' that changes shows
    // a write past the size the call was given.
    std::vector<char> buffer(c.size + kGuard, '#');
    std::fill(buffer.begin(), buffer.begin() + c.size, '\0');

    EXPECT_EQ(link.sim.FormatMessageA(c.flags, c.id, 0, buffer.data(), c.size), c.result);
    EXPECT_EQ(link.sim.SavedErrorCode(), c.error);
    // Reading up to the first NUL gives "" when nothing was stored, because the buffer starts
    // zeroed; this is how the failing cases show the buffer stayed empty.
    EXPECT_EQ(std::string(buffer.data()), c.text);
    EXPECT_TRUE(std::all_of(buffer.begin() + c.size, buffer.end(), [](char b) { return b == '#'; }))
        << "written past the buffer";
    // A case either records exactly one violation or none at all.
    EXPECT_EQ(link.sim.Violations().size(), c.violation ? 1u : 0u);
}

// 22 characters plus CR LF make 24 bytes, the length the cases expect back; storing it with its
// NUL takes 25 bytes, so a size of 24 is one byte short.
const std::string kInvalidHandleText = "The handle is invalid.\r\n";
// The %1, %2 and %3 inserts come back literally when inserts are ignored, so the expected length
// is just this string's size.
const std::string kWrongDisketteText =
    "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive "
    "%1.\r\n";

// Without kFormatMessageIgnoreInserts, message 34 has inserts but no arguments and must fail with
// a violation. Message 6 has no inserts, so the same flags still succeed. A too-short buffer
// stores nothing rather than a cut text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimFormatMessage,
    ::testing::Values(
        MessageCase{"Fits", kSystemText, 6, 128, 24, kMarkerError, kInvalidHandleText, false},
        MessageCase{"FitsExactlyWithItsNul", kSystemText, 6, 25, 24, kMarkerError,
                    kInvalidHandleText, false},
        MessageCase{"OneByteShortOfItsNul", kSystemText, 6, 24, 0,
                    platform::kErrorInsufficientBuffer, "", false},
        MessageCase{"LongerThanTheBuffer", kSystemText, worlds::kSimCodeTooLong, 128, 0,
                    platform::kErrorInsufficientBuffer, "", false},
        MessageCase{"NoText", kSystemText, worlds::kSimCodeNoText, 128, 0, kErrorMrMidNotFound, "",
                    false},
        MessageCase{"OneByte", kSystemText, worlds::kSimCodeOneByte, 128, 1, kMarkerError, "\n",
                    false},
        MessageCase{"TwoBytes", kSystemText, worlds::kSimCodeTwoBytes, 128, 2, kMarkerError, "\r\n",
                    false},
        MessageCase{"ThreeBytes", kSystemText, worlds::kSimCodeThreeBytes, 128, 3, kMarkerError,
                    "X\r\n", false},
        MessageCase{"InsertsLeftInPlaceWhenIgnored", kSystemText, 34, 128,
                    static_cast<std::uint32_t>(kWrongDisketteText.size()), kMarkerError,
                    kWrongDisketteText, false},
        MessageCase{"InsertsWithoutArgumentsAreCaught", platform::kFormatMessageFromSystem, 34, 128,
                    0, platform::kErrorInvalidParameter, "", true},
        MessageCase{"NoInsertsNeedNoIgnoreFlag", platform::kFormatMessageFromSystem, 6, 128, 24,
                    kMarkerError, kInvalidHandleText, false}),
    CaseName<MessageCase>);

// Each code must come back as exactly this text followed by CR LF, with the return value equal to
// that length.
TEST(SimMessages, SystemTextsAreTheEnglishWindowsOnes) {
    const std::vector<std::pair<std::uint32_t, std::string>> texts = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {31, "A device attached to the system is not functioning."},
        {87, "The parameter is incorrect."},
        {121, "The semaphore timeout period has expired."},
        {122, "The data area passed to a system call is too small."},
        {259, "No more data is available."},
        {995,
         "The I/O operation has been aborted because of either a thread exit or an application "
         "request."},
        {996, "Overlapped I/O event is not in a signaled state."},
        {997, "Overlapped I/O operation is in progress."},
        {1167, "The device is not connected."},
        {1784, "The supplied user buffer is not valid for the requested operation."},
        {kSimCreateEventError,
         "Insufficient system resources exist to complete the requested service."},
    };
    SimDevices sim(worlds::WorldSetup{});
    for (const auto& [code, text] : texts) {
        // The call is given 128 bytes; the 129th stays zero.
        char buffer[129] = {};
        const std::uint32_t length = sim.FormatMessageA(kSystemText, code, 0, buffer, 128);
        EXPECT_EQ(std::string(buffer, length), text + "\r\n") << code;
    }
    // kSimCodeTooLong is 140 bytes long, which is why it fails in a 128-byte buffer above but fits
    // here in 256.
    char buffer[256] = {};
    EXPECT_EQ(sim.FormatMessageA(kSystemText, worlds::kSimCodeTooLong, 0, buffer, sizeof buffer),
              140u);
    // The text ends with CR LF, in bytes 138 and 139 of the 140.
    EXPECT_EQ(std::string(buffer).substr(138), "\r\n");
}

// --- the code page ------------------------------------------------------------------------

struct TextCase {
    std::string name;
    std::string ansi;
    std::string text;
};

class SimCodePage : public ::testing::TestWithParam<TextCase> {};

// Each case must convert both ways, so both directions have to keep the length, embedded NULs
// included.
TEST_P(SimCodePage, ConvertsBothWays) {
    SimDevices sim(worlds::WorldSetup{});
    EXPECT_EQ(sim.AnsiToText(GetParam().ansi), GetParam().text);
    EXPECT_EQ(sim.TextToAnsi(GetParam().text), GetParam().ansi);
}

// Each ANSI byte becomes the code point of the same value, 0x80 to 0x9F included. For example 0xE9
// becomes U+00E9, written in UTF-8 as C3 A9, and 0x80 becomes C2 80.
INSTANTIATE_TEST_SUITE_P(
    Texts, SimCodePage,
    ::testing::Values(TextCase{"Ascii", "\\\\?\\usb#vid_0a5f", "\\\\?\\usb#vid_0a5f"},
                      TextCase{"EmbeddedNuls", std::string("ab\0\0", 4), std::string("ab\0\0", 4)},
                      TextCase{"Latin1", "caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
                      TextCase{"C1Range", "\x80\x9F", "\xC2\x80\xC2\x9F"}),
    CaseName<TextCase>);

// A code point above U+00FF becomes a single '?' however many UTF-8 bytes it takes: three bytes
// for the euro sign, four for the emoji.
TEST(SimCodePage, CharactersOutsideLatin1BecomeQuestionMarks) {
    SimDevices sim(worlds::WorldSetup{});
    EXPECT_EQ(sim.TextToAnsi("\xE2\x82\xAC 5"), "? 5");      // euro sign
    EXPECT_EQ(sim.TextToAnsi("x\xF0\x9F\x98\x80y"), "x?y");  // emoji
}

}  // namespace
}  // namespace velkaro::sim
