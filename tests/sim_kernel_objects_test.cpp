// Handles, events and waits: what each call returns, the last error it leaves,
// and how a wait moves virtual time.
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

// --- waiting --------------------------------------------------------------------

struct WaitCase {
    std::string name;
    std::vector<worlds::ReplySetup> replies;
    bool startRead;
    std::uint32_t ms;
    std::uint32_t result;
    std::uint64_t elapsed;
};

class SimWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SimWait, ReturnsWhenSignalledOrTimedOutInVirtualTimeLeavingTheLastError) {
    const WaitCase& c = GetParam();
    // The replies list gives each reply's bytes and the virtual millisecond at which it arrives.
    Link link(PrinterWorld(c.replies));
    link.Send();
    // Without a started read the "AlreadySignalled" case expects the link's event to be found
    // signalled at once with no time passing. With a read started, the event only becomes
    // signalled when a reply lands.
    if (c.startRead) {
        link.Read();
    }
    // A known marker error is planted so the check below shows that a wait leaves the last error
    // untouched, whether it is satisfied or times out.
    link.LeaveMarkerError();
    const std::uint64_t start = link.sim.NowMs();

    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, c.ms), c.result);
    // Elapsed time is measured from the virtual clock after setup, so time spent on Send or Read
    // does not count.
    EXPECT_EQ(link.sim.NowMs() - start, c.elapsed);
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
}

// The boundary is inclusive: a reply at 600 within a 600 ms wait yields kWaitObject0 with 600
// elapsed. A reply at 601 times out with exactly 600 elapsed, not 601.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SimWait,
    ::testing::Values(
        WaitCase{"AlreadySignalled", {}, false, 600, platform::kWaitObject0, 0},
        WaitCase{"NothingComes", {}, true, 600, platform::kWaitTimeout, 600},
        WaitCase{"ZeroTimeout", {}, true, 0, platform::kWaitTimeout, 0},
        WaitCase{"ReplyWithinTheWait", {{Bytes("R"), 50}}, true, 600, platform::kWaitObject0, 50},
        WaitCase{
            "ReplyAtTheLastMoment", {{Bytes("R"), 600}}, true, 600, platform::kWaitObject0, 600},
        WaitCase{"ReplyAfterTheWait", {{Bytes("R"), 601}}, true, 600, platform::kWaitTimeout, 600}),
    CaseName<WaitCase>);

struct HandleCase {
    std::string name;
    // The factory receives the Link so it can close or create objects before returning the handle
    // under test.
    std::function<Handle(Link&)> handle;
};

class SimBadWait : public ::testing::TestWithParam<HandleCase> {};

TEST_P(SimBadWait, FailsAtOnceWithInvalidHandle) {
    Link link;
    const Handle handle = GetParam().handle(link);
    EXPECT_EQ(link.sim.WaitForSingleObject(handle, 600), platform::kWaitFailed);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle);
    // Zero on the virtual clock shows the failure is immediate, not reached after running the 600
    // ms timeout.
    EXPECT_EQ(link.sim.NowMs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimBadWait,
    ::testing::Values(HandleCase{"Null", [](Link&) { return platform::kNullHandle; }},
                      HandleCase{"Unknown", [](Link&) { return kUnknownHandle; }},
                      HandleCase{"ClosedEvent",
                                 [](Link& link) {
                                     // The handle value stays the same after closing, but it no
                                     // longer names a live event.
                                     link.sim.CloseHandle(link.event);
                                     return link.event;
                                 }},
                      HandleCase{"DeviceInfoSet",
                                 [](Link& link) {
                                     // A device info set is a real open handle, yet not one a wait
                                     // accepts.
                                     return link.sim.SetupDiGetClassDevsA(
                                         kUsbDevice,
                                         platform::kDigcfPresent | platform::kDigcfDeviceInterface);
                                 }}),
    CaseName<HandleCase>);

TEST(SimWaits, CurrentProcessPseudoHandleIsNeverSignalledWhileTheProgramRuns) {
    Link link;
    // kInvalidHandleValue stands for the current process here. Waiting on it runs the whole
    // timeout and advances the clock by exactly 600.
    EXPECT_EQ(link.sim.WaitForSingleObject(platform::kInvalidHandleValue, 600),
              platform::kWaitTimeout);
    EXPECT_EQ(link.sim.NowMs(), 600u);
}

TEST(SimWaits, EndlessWaitOnSomethingNothingWillSignalIsCaughtInsteadOfHanging) {
    Link link;
    link.Read();
    // The read is pending and the world has no replies, so an infinite wait could never end. The
    // simulator fails it at once, leaves the clock at 0 and records one violation.
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, platform::kInfinite), platform::kWaitFailed);
    EXPECT_EQ(link.sim.NowMs(), 0u);
    EXPECT_EQ(link.sim.Violations().size(), 1u);
}

TEST(SimWaits, SatisfiedWaitResetsAnAutoResetEventOnly) {
    Link link;
    // Arguments are manual reset false and initial state true, giving an auto-reset event that
    // starts signalled.
    const Handle autoReset = link.sim.CreateEventA(false, true, "");
    EXPECT_EQ(link.sim.WaitForSingleObject(autoReset, 0), platform::kWaitObject0);
    EXPECT_FALSE(link.sim.IsSignalled(autoReset));
    // The first satisfied wait cleared the auto-reset event, so a zero-timeout second wait times
    // out.
    EXPECT_EQ(link.sim.WaitForSingleObject(autoReset, 0), platform::kWaitTimeout);

    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 0), platform::kWaitObject0);
    // The link's own event stays signalled after a satisfied wait, the manual-reset behaviour.
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
}

// --- closing ------------------------------------------------------------------------

struct CloseCase {
    std::string name;
    std::function<Handle(Link&)> handle;
    bool ok;
    // openAfter is counted against the three handles a fresh Link holds: read, write and event.
    std::size_t openAfter;  // of the link's three handles
};

class SimClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SimClose, ClosesRealObjectsAndRejectsEverythingElse) {
    Link link;
    // ASSERT stops the case here, since every openAfter value assumes a start of three.
    ASSERT_EQ(link.sim.OpenHandleCount(), 3u);
    const Handle handle = GetParam().handle(link);
    link.LeaveMarkerError();

    EXPECT_EQ(link.sim.CloseHandle(handle), GetParam().ok);
    EXPECT_EQ(link.sim.SavedErrorCode(),
              GetParam().ok ? kMarkerError : platform::kErrorInvalidHandle);
    EXPECT_EQ(link.sim.OpenHandleCount(), GetParam().openAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimClose,
    ::testing::Values(CloseCase{"File", [](Link& l) { return l.read; }, true, 2},
                      CloseCase{"Event", [](Link& l) { return l.event; }, true, 2},
                      CloseCase{"CurrentProcessPseudoHandle",
                                [](Link&) { return platform::kInvalidHandleValue; }, true, 3},
                      CloseCase{"Null", [](Link&) { return platform::kNullHandle; }, false, 3},
                      CloseCase{"Unknown", [](Link&) { return kUnknownHandle; }, false, 3},
                      CloseCase{"AlreadyClosed",
                                [](Link& l) {
                                    // The first close succeeds and drops the count to 2. The
                                    // second close, made by the test body, must then fail without
                                    // changing it.
                                    l.sim.CloseHandle(l.write);
                                    return l.write;
                                },
                                false, 2},
                      CloseCase{"DeviceInfoSet",
                                [](Link& l) {
                                    return l.sim.SetupDiGetClassDevsA(
                                        kUsbDevice,
                                        platform::kDigcfPresent | platform::kDigcfDeviceInterface);
                                },
                                false, 3}),
    CaseName<CloseCase>);

// --- handles and events ----------------------------------------------------------------

TEST(SimOpen, OpensGiveDistinctPointerLikeHandlesAndAreCounted) {
    Link link;
    const Handle third =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    std::vector<Handle> handles = {link.read, link.write, link.event, third};
    for (Handle h : handles) {
        EXPECT_NE(h, platform::kNullHandle);
        EXPECT_NE(h, platform::kInvalidHandleValue);
        // Every handle is a nonzero multiple of 4.
        EXPECT_EQ(h % 4, 0u) << h;
    }
    std::sort(handles.begin(), handles.end());
    // After sorting, std::unique returns end only when no two handles are equal, so all four are
    // distinct.
    EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
    // The three opens are the link's read and write plus third. Event creation is not counted
    // here.
    EXPECT_EQ(link.Log().opens, 3u);

    link.sim.CloseHandle(third);
    const Handle fourth =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    // Closing third frees its object, yet the next open must still get a fresh value.
    EXPECT_NE(fourth, third) << "handle values are not reused within a run";
}

TEST(SimOpen, SuccessfulOpenClearsTheLastError) {
    Link link;
    link.LeaveMarkerError();
    link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    // Opening overwrites the planted marker with kErrorSuccess rather than leaving it.
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);
}

TEST(SimEvents, WorldChosenCreationsFailBeforeLaterOnesSucceed) {
    worlds::WorldSetup world = PrinterWorld();
    // With two failures set, the first and second CreateEventA calls return null with
    // kSimCreateEventError, and the third succeeds.
    world.createEventFailures = 2;
    SimDevices sim(world);

    EXPECT_EQ(sim.CreateEventA(true, true, ""), platform::kNullHandle);
    EXPECT_EQ(sim.SavedErrorCode(), kSimCreateEventError);
    EXPECT_EQ(sim.CreateEventA(true, true, ""), platform::kNullHandle);
    const Handle event = sim.CreateEventA(true, true, "");
    EXPECT_NE(event, platform::kNullHandle);
    // The successful creation resets the last error left by the failures to kErrorSuccess.
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorSuccess);
    // Only the one successful creation counts as an event.
    EXPECT_EQ(sim.EventCount(), 1u);
}

struct EventCase {
    std::string name;
    bool manualReset;
    bool initialState;
};

class SimEventKinds : public ::testing::TestWithParam<EventCase> {};

TEST_P(SimEventKinds, StartsInTheAskedStateAndResetsOnRequest) {
    SimDevices sim(PrinterWorld());
    const Handle event = sim.CreateEventA(GetParam().manualReset, GetParam().initialState, "");
    EXPECT_EQ(sim.IsSignalled(event), GetParam().initialState);
    // ResetEvent succeeds for all four kinds, including ones that start clear.
    EXPECT_TRUE(sim.ResetEvent(event));
    EXPECT_FALSE(sim.IsSignalled(event));
    // ResetEvent leaves the last error alone, so the kErrorSuccess seen here is the one set by
    // CreateEventA.
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorSuccess) << "left by the creation";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimEventKinds,
                         ::testing::Values(EventCase{"ManualSignalled", true, true},
                                           EventCase{"ManualClear", true, false},
                                           EventCase{"AutoSignalled", false, true},
                                           EventCase{"AutoClear", false, false}),
                         CaseName<EventCase>);

TEST(SimEvents, ResetEventRefusesAnythingButAnOpenEvent) {
    Link link;
    // After this close, the list below holds a stale event handle next to a live file handle.
    // Neither is an open event.
    link.sim.CloseHandle(link.event);
    for (Handle h : {platform::kNullHandle, platform::kInvalidHandleValue, kUnknownHandle,
                     link.read, link.event}) {
        EXPECT_FALSE(link.sim.ResetEvent(h)) << h;
        // Each refusal sets kErrorInvalidHandle on its own call, so the check holds per handle,
        // not just once.
        EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle) << h;
    }
}

}  // namespace
}  // namespace velkaro::sim
