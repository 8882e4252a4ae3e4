// The simulated system call surface as a whole: every call is recorded with its
// arguments, the last error is left the way Windows leaves it, and virtual time
// moves only when the program waits.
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

// Constructing a Link makes exactly three calls before the test does anything: two CreateFileA
// opens of the printer path and one CreateEventA. Each log entry keeps the call's name, its
// numeric arguments in order, and its one string argument apart as text.
TEST(SimOpen, CallsAreRecordedWithTheirNumbersAndText) {
    Link link;
    const auto& calls = link.sim.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "CreateFileA");
    EXPECT_EQ(calls[0].text, kPrinterPath);
    // The two opens differ only in their last argument: the first passes a flags word and the
    // second passes zero. That is how the two handles can be told apart from the log alone.
    EXPECT_EQ(calls[0].args, (std::vector<std::uint64_t>{kReadWrite, kShare, 3, 0x40000000u}));
    EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{kReadWrite, kShare, 3, 0}));
    EXPECT_EQ(calls[2].name, "CreateEventA");
    // The two booleans given to CreateEventA are logged as 1 and 1, and its empty name becomes the
    // entry's text.
    EXPECT_EQ(calls[2].args, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(calls[2].text, "");

    // calls was taken once, before these two calls, and is then indexed past its first three
    // entries. The test therefore relies on it showing entries appended after it was taken.
    link.Read(200);
    link.sim.WaitForSingleObject(link.event, 600);
    EXPECT_EQ(calls[3].name, "ReadFile");
    // ReadFile logs only the handle and the requested length; the buffer pointer and the record
    // are not among its arguments.
    EXPECT_EQ(calls[3].args, (std::vector<std::uint64_t>{link.read, 200}));
    EXPECT_EQ(calls[4].args, (std::vector<std::uint64_t>{link.event, 600}));
}

TEST(SimOpen, WithoutTheCallLogTheCallsStillHappen) {
    // With recordCalls off, the call log stays empty, yet the printer still keeps what it
    // received, which PrinterAt exposes.
    SimDevices sim(PrinterWorld(), SimOptions{.recordCalls = false});
    const Handle write =
        sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    ASSERT_NE(write, platform::kInvalidHandleValue);
    const std::string text = "\n! U1 getvar\n";
    std::uint32_t written = 0;
    EXPECT_TRUE(
        sim.WriteFile(write, text.data(), static_cast<std::uint32_t>(text.size()), &written));
    EXPECT_EQ(written, text.size());
    EXPECT_TRUE(sim.Calls().empty());
    ASSERT_EQ(sim.PrinterAt(kPrinterPath)->writes.size(), 1u);
}

// --- the last error -------------------------------------------------------------------------

struct KeepsErrorCase {
    std::string name;
    std::function<bool(Link&)> call;  // returns whether the call succeeded
};

class SimSuccessKeepsLastError : public ::testing::TestWithParam<KeepsErrorCase> {};

TEST_P(SimSuccessKeepsLastError, LeavesTheCodeOfTheCallBefore) {
    // One 8-byte reply with no delay is enough for the cases that read: it is waiting once Send
    // has run, so their ReadFile completes at once without moving virtual time.
    Link link(PrinterWorld({{Counting(8), 0}}));
    // Sets a known last error; each case must leave exactly this code behind after a call that
    // succeeds.
    link.LeaveMarkerError();
    EXPECT_TRUE(GetParam().call(link));
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SimSuccessKeepsLastError,
    ::testing::Values(
        KeepsErrorCase{"WriteFile", [](Link& l) { return l.Send(); }},
        KeepsErrorCase{"ReadFileImmediate",
                       [](Link& l) {
                           l.Send();
                           // The marker is set again after Send so that only the ReadFile call is
                           // judged. With the reply already waiting, that read completes inside
                           // ReadFile.
                           l.LeaveMarkerError();
                           return l.Read();
                       }},
        KeepsErrorCase{"ResetEvent", [](Link& l) { return l.sim.ResetEvent(l.event); }},
        KeepsErrorCase{"CloseHandle", [](Link& l) { return l.sim.CloseHandle(l.write); }},
        KeepsErrorCase{"CancelIo", [](Link& l) { return l.sim.CancelIo(l.read); }},
        KeepsErrorCase{"Sleep",
                       [](Link& l) {
                           l.sim.Sleep(10);
                           return true;
                       }},
        KeepsErrorCase{"FormatMessageA",
                       [](Link& l) {
                           char buffer[129] = {};
                           return l.sim.FormatMessageA(kSystemText, 0, 0, buffer, 128) > 0;
                       }},
        KeepsErrorCase{"SetupDiEnumDeviceInterfaces",
                       [](Link& l) {
                           const Handle set = UsbSet(l.sim);
                           // Creating the set clears the last error, as
                           // CreationsThatSucceedClearIt shows, so the marker is set again after
                           // it.
                           l.LeaveMarkerError();
                           auto data = FreshData();
                           return l.sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data);
                       }},
        KeepsErrorCase{"SetupDiDestroyDeviceInfoList",
                       [](Link& l) {
                           const Handle set = UsbSet(l.sim);
                           l.LeaveMarkerError();
                           return l.sim.SetupDiDestroyDeviceInfoList(set);
                       }},
        KeepsErrorCase{"GetOverlappedResult",
                       [](Link& l) {
                           l.Send();
                           l.Read();
                           // The read above completed at once, so GetOverlappedResult finds a
                           // finished record and must still leave the marker alone.
                           l.LeaveMarkerError();
                           std::uint32_t count = 0;
                           return l.sim.GetOverlappedResult(l.read, &l.ov, &count, true);
                       }}),
    CaseName<KeepsErrorCase>);

// Unlike the calls in SimSuccessKeepsLastError, creations that succeed overwrite the last error
// with success.
TEST(SimLastError, CreationsThatSucceedClearIt) {
    Link link;
    link.LeaveMarkerError();
    link.sim.CreateEventA(true, true, "");
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);

    link.LeaveMarkerError();
    UsbSet(link.sim);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);
}

// --- what the simulation does not model ------------------------------------------------

// Inputs the program never uses are refused as misuse instead of being answered
// in a way Windows might not.
struct UnmodelledCase {
    std::string name;
    std::function<bool(SimDevices&)> call;  // returns whether the call succeeded
};

class SimUnmodelled : public ::testing::TestWithParam<UnmodelledCase> {};

// Each input must fail, set ERROR_INVALID_PARAMETER, and add exactly one violation, so that misuse
// is both reported to the program and counted for the test.
TEST_P(SimUnmodelled, IsCaughtAsAViolationAndFails) {
    SimDevices sim(PrinterWorld());
    EXPECT_FALSE(GetParam().call(sim));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInvalidParameter);
    EXPECT_EQ(sim.Violations().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SimUnmodelled,
    ::testing::Values(UnmodelledCase{"NamedEvent",
                                     [](SimDevices& sim) {
                                         // The only difference from the creations above is the
                                         // nonempty name.
                                         return sim.CreateEventA(true, true, "Local\\velkaro") !=
                                                platform::kNullHandle;
                                     }},
                      UnmodelledCase{"MessageInAnotherLanguage",
                                     [](SimDevices& sim) {
                                         char buffer[129] = {};
                                         // The nonzero language id, as opposed to 0 in
                                         // SimSuccessKeepsLastError, is what makes this input
                                         // unmodelled.
                                         return sim.FormatMessageA(kSystemText, 6, 0x0407, buffer,
                                                                   128) > 0;
                                     }},
                      UnmodelledCase{"AllClasses",
                                     [](SimDevices& sim) {
                                         return sim.SetupDiGetClassDevsA(
                                                    kUsbDevice,
                                                    0x04 | platform::kDigcfDeviceInterface) !=
                                                platform::kInvalidHandleValue;
                                     }}),
    CaseName<UnmodelledCase>);

}  // namespace
}  // namespace velkaro::sim
