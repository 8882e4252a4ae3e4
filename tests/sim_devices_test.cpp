// Checks that the simulated device services keep the Windows contract the core
// tests rely on: what each call returns, the last error it leaves, what it writes
// into the caller's memory and when, and how virtual time moves.
#include "platform/sim/sim_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velkaro::sim {
namespace {

using platform::Handle;
using platform::Overlapped;

constexpr std::uintptr_t kStatusPending = 0x103;
constexpr std::uintptr_t kStatusCancelled = 0xC0000120;
constexpr std::uint32_t kErrorIoIncomplete = 996;
constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
constexpr std::uint32_t kErrorMrMidNotFound = 317;
// A code no operation under test produces by itself, left behind on purpose so
// that a test can see whether a later call changed the last error.
constexpr std::uint32_t kMarkerError = 1117;
constexpr Handle kUnknownHandle = 0x7FF0;
constexpr std::uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kShare = platform::kFileShareRead | platform::kFileShareWrite;
constexpr std::uint32_t kSystemText =
    platform::kFormatMessageFromSystem | platform::kFormatMessageIgnoreInserts;

constexpr platform::Guid kUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

const std::string kPrinterPath =
    "\\\\?\\usb#vid_0a5f&pid_0100#sim01#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::string kMarkerPath = "marker";

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> Counting(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    return bytes;
}

// One printer at kPrinterPath with the given replies, plus an interface whose
// open fails with kMarkerError.
WorldSpec PrinterWorld(std::vector<ReplySpec> replies = {}, std::set<std::uint32_t> failing = {},
                       std::uint32_t writeError = platform::kErrorGenFailure) {
    InterfaceSpec printer;
    printer.path = kPrinterPath;
    printer.printer = PrinterSpec{std::move(replies), std::move(failing), writeError};
    InterfaceSpec marker;
    marker.path = kMarkerPath;
    marker.openError = kMarkerError;
    return WorldSpec{{printer, marker}, std::nullopt, 0};
}

// The way the program talks to one printer: an overlapped read handle, a plain
// write handle and a manual-reset event created signalled.
struct Link {
    explicit Link(WorldSpec world = PrinterWorld()) : sim(std::move(world)) {
        read = sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting,
                               platform::kFileFlagOverlapped);
        write =
            sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
        event = sim.CreateEventA(true, true, "");
        ov.hEvent = event;
    }

    bool Send(std::string_view text = "\n! U1 getvar\n") {
        std::uint32_t written = 0;
        return sim.WriteFile(write, text.data(), static_cast<std::uint32_t>(text.size()), &written);
    }

    bool Read(std::uint32_t size = 256) {
        return sim.ReadFile(read, buffer.data(), size, &bytesRead, &ov);
    }

    void LeaveMarkerError() {
        sim.CreateFileA(kMarkerPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
        ASSERT_EQ(sim.SavedErrorCode(), kMarkerError);
    }

    const PrinterLog& Log() const { return *sim.PrinterAt(kPrinterPath); }

    SimDevices sim;
    Handle read = 0;
    Handle write = 0;
    Handle event = 0;
    Overlapped ov{};
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(257, 0);
    std::uint32_t bytesRead = 0;
};

// Table rows print as their names in failure messages instead of as raw bytes.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// --- overlapped reads ---------------------------------------------------------

TEST(SimReads, PendingReadFillsTheBufferOnlyWhenTheReplyArrivesAndSignalsThen) {
    const auto reply = Bytes("\x02reply");
    Link link(PrinterWorld({{reply, 50}}));
    ASSERT_TRUE(link.Send());
    ASSERT_TRUE(link.sim.IsSignalled(link.event));

    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorIoPending);
    EXPECT_FALSE(link.sim.IsSignalled(link.event)) << "starting a pending read clears the event";
    EXPECT_EQ(link.ov.Internal, kStatusPending);
    EXPECT_EQ(link.bytesRead, 0u);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);

    link.sim.Sleep(49);
    EXPECT_TRUE(std::all_of(link.buffer.begin(), link.buffer.end(), [](auto b) { return b == 0; }))
        << "nothing may reach the buffer before the reply arrives";
    EXPECT_FALSE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, kStatusPending);

    link.sim.Sleep(1);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), link.buffer.begin()));
    EXPECT_EQ(link.buffer[reply.size()], 0) << "no byte beyond the reply";
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, 0u);
    EXPECT_EQ(link.ov.InternalHigh, reply.size());
    EXPECT_EQ(link.bytesRead, 0u) << "a pending read's count arrives only in the record";
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Completed);
    EXPECT_EQ(link.Log().reads[0].startedAtMs, 0u);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 50u);
    EXPECT_EQ(link.Log().reads[0].bytes, reply.size());
}

TEST(SimReads, ReplyDueInTheMiddleOfASleepCompletesAtItsOwnTime) {
    Link link(PrinterWorld({{Bytes("ok"), 50}}));
    link.Send();
    link.Read();
    link.sim.Sleep(100);

    EXPECT_EQ(link.sim.NowMs(), 100u);
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 50u);
}

TEST(SimReads, ReplyAlreadyWaitingCompletesInsideReadFileLeavingTheLastErrorAlone) {
    const auto reply = Counting(40);
    Link link(PrinterWorld({{reply, 0}}));
    link.Send();
    link.sim.ResetEvent(link.event);
    link.LeaveMarkerError();

    EXPECT_TRUE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
    EXPECT_EQ(link.bytesRead, 40u);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), link.buffer.begin()));
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, 0u);
    EXPECT_EQ(link.ov.InternalHigh, 40u);
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Immediate);
}

TEST(SimReads, ReplyLargerThanTheReadLeavesTheRestForTheNextReadAtOnce) {
    const auto reply = Counting(300);
    Link link(PrinterWorld({{reply, 0}}));
    link.Send();

    ASSERT_TRUE(link.Read(256));
    EXPECT_EQ(link.bytesRead, 256u);
    EXPECT_EQ(link.buffer[255], reply[255]);
    EXPECT_EQ(link.buffer[256], 0) << "a read never writes past what it asked for";

    std::fill(link.buffer.begin(), link.buffer.end(), 0);
    ASSERT_TRUE(link.Read(256));
    EXPECT_EQ(link.bytesRead, 44u);
    EXPECT_TRUE(std::equal(reply.begin() + 256, reply.end(), link.buffer.begin()));
    EXPECT_EQ(link.sim.NowMs(), 0u);
}

TEST(SimReads, EachLaterReplyIsTimedFromTheDeliveryOfThePreviousOne) {
    Link link(PrinterWorld({{Bytes("A"), 10}, {Bytes("B"), 20}}));
    link.sim.Sleep(5);
    link.Send();  // t=5: A due at 15

    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 600), platform::kWaitObject0);
    EXPECT_EQ(link.sim.NowMs(), 15u);
    EXPECT_EQ(link.buffer[0], 'A');

    link.sim.Sleep(3);  // t=18: B is due 20 ms after A was delivered, at 35
    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 600), platform::kWaitObject0);
    EXPECT_EQ(link.sim.NowMs(), 35u);
    EXPECT_EQ(link.buffer[0], 'B');
}

TEST(SimReads, NothingArrivesBeforeTheFirstNonEmptyWriteOfTheConnection) {
    Link link(PrinterWorld({{Bytes("R"), 0}}));
    std::uint32_t written = 99;
    ASSERT_TRUE(link.sim.WriteFile(link.write, link.buffer.data(), 0, &written));

    EXPECT_FALSE(link.Read()) << "a zero-byte write does not wake the printer";
    link.sim.Sleep(1000);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);

    link.Send();
    EXPECT_EQ(link.sim.PendingReadCount(), 0u) << "a reply with no delay completes at the write";
    EXPECT_EQ(link.buffer[0], 'R');
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 1000u);
}

TEST(SimReads, ZeroByteReplyCompletesAPendingReadWithNothing) {
    Link link(PrinterWorld({{{}, 20}}));
    link.Send();
    link.Read();
    link.sim.Sleep(20);

    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, 0u);
    EXPECT_EQ(link.ov.InternalHigh, 0u);
    std::uint32_t count = 99;
    EXPECT_TRUE(link.sim.GetOverlappedResult(link.read, &link.ov, &count, true));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Completed);
}

TEST(SimReads, ReopeningAfterEveryHandleClosedRestartsTheReplyTiming) {
    Link link(PrinterWorld({{Bytes("A"), 0}, {Bytes("B"), 10}}));
    link.Send();
    ASSERT_TRUE(link.Read());
    link.sim.CloseHandle(link.read);
    link.sim.CloseHandle(link.write);

    link.read = link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare,
                                     platform::kOpenExisting, platform::kFileFlagOverlapped);
    link.write =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    EXPECT_EQ(link.Log().opens, 4u);
    EXPECT_FALSE(link.Read());
    link.sim.Sleep(500);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u) << "B waits for a write on the new connection";

    link.Send();  // t=500
    link.sim.Sleep(10);
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.buffer[0], 'B');
    EXPECT_EQ(link.Log().reads.back().endedAtMs, 510u);
}

TEST(SimReads, ReusingTheRecordOfAStillPendingReadIsCaught) {
    Link link;
    link.Send();
    EXPECT_FALSE(link.Read());
    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidParameter);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    EXPECT_EQ(link.sim.Violations().size(), 1u);
}

TEST(SimReads, RecordIsFreeAgainOnceItsReadWasCancelled) {
    Link link;
    link.Read();
    link.sim.CancelIo(link.read);
    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorIoPending);
    EXPECT_TRUE(link.sim.Violations().empty());
}

// ReadFile calls that fail at once: the event keeps its state, nothing is
// pending, and the count is zeroed.
struct FailedReadCase {
    std::string name;
    std::function<Handle(Link&)> handle;
    std::uint32_t error;
    bool violation;
};

class SimFailedRead : public ::testing::TestWithParam<FailedReadCase> {};

TEST_P(SimFailedRead, FailsAtOnceLeavingTheEventAsItWas) {
    Link link(PrinterWorld({{Bytes("R"), 0}}));
    link.Send();
    const Handle handle = GetParam().handle(link);
    ASSERT_TRUE(link.sim.IsSignalled(link.event));
    link.bytesRead = 77;

    EXPECT_FALSE(link.sim.ReadFile(handle, link.buffer.data(), 256, &link.bytesRead, &link.ov));
    EXPECT_EQ(link.sim.SavedErrorCode(), GetParam().error);
    EXPECT_EQ(link.bytesRead, 0u);
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.buffer[0], 0);
    EXPECT_EQ(link.sim.Violations().size(), GetParam().violation ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimFailedRead,
    ::testing::Values(FailedReadCase{"Null", [](Link&) { return platform::kNullHandle; },
                                     platform::kErrorInvalidHandle, false},
                      FailedReadCase{"InvalidHandleValue",
                                     [](Link&) { return platform::kInvalidHandleValue; },
                                     platform::kErrorInvalidHandle, false},
                      FailedReadCase{"Unknown", [](Link&) { return kUnknownHandle; },
                                     platform::kErrorInvalidHandle, false},
                      FailedReadCase{"Closed",
                                     [](Link& link) {
                                         link.sim.CloseHandle(link.read);
                                         return link.read;
                                     },
                                     platform::kErrorInvalidHandle, false},
                      FailedReadCase{"EventHandle", [](Link& link) { return link.event; },
                                     platform::kErrorInvalidHandle, false},
                      FailedReadCase{"SynchronousHandle", [](Link& link) { return link.write; },
                                     platform::kErrorInvalidParameter, true}),
    CaseName<FailedReadCase>);

TEST(SimReads, FailedReadStillMarksTheRecordPendingSoAWaitOnItsSignalledEventReportsSuccess) {
    // kernel32 stores STATUS_PENDING before it asks the driver; after a satisfied
    // wait GetOverlappedResult treats a record still marked pending as a success
    // with whatever count the record holds.
    Link link;
    link.ov.InternalHigh = 123;
    EXPECT_FALSE(link.sim.ReadFile(platform::kInvalidHandleValue, link.buffer.data(), 256,
                                   &link.bytesRead, &link.ov));
    EXPECT_EQ(link.ov.Internal, kStatusPending);

    std::uint32_t count = 0;
    EXPECT_TRUE(
        link.sim.GetOverlappedResult(platform::kInvalidHandleValue, &link.ov, &count, true));
    EXPECT_EQ(count, 123u);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle) << "left by the ReadFile";
    EXPECT_TRUE(link.sim.Violations().empty());
}

TEST(SimReads, ReadWithoutAnEventSignalsOnlyTheFileHandle) {
    Link link(PrinterWorld({{Bytes("R"), 30}}));
    link.ov.hEvent = platform::kNullHandle;
    link.Send();
    EXPECT_FALSE(link.Read());

    EXPECT_EQ(link.sim.WaitForSingleObject(link.read, 600), platform::kWaitObject0);
    EXPECT_EQ(link.sim.NowMs(), 30u);
    EXPECT_TRUE(link.sim.IsSignalled(link.event)) << "an event the read was not given stays as is";
    std::uint32_t count = 0;
    EXPECT_TRUE(link.sim.GetOverlappedResult(link.read, &link.ov, &count, false));
    EXPECT_EQ(count, 1u);
}

// --- waiting --------------------------------------------------------------------

struct WaitCase {
    std::string name;
    std::vector<ReplySpec> replies;
    bool startRead;
    std::uint32_t ms;
    std::uint32_t result;
    std::uint64_t elapsed;
};

class SimWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SimWait, ReturnsWhenSignalledOrTimedOutInVirtualTimeLeavingTheLastError) {
    const WaitCase& c = GetParam();
    Link link(PrinterWorld(c.replies));
    link.Send();
    if (c.startRead) {
        link.Read();
    }
    link.LeaveMarkerError();
    const std::uint64_t start = link.sim.NowMs();

    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, c.ms), c.result);
    EXPECT_EQ(link.sim.NowMs() - start, c.elapsed);
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
}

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
    std::function<Handle(Link&)> handle;
};

class SimBadWait : public ::testing::TestWithParam<HandleCase> {};

TEST_P(SimBadWait, FailsAtOnceWithInvalidHandle) {
    Link link;
    const Handle handle = GetParam().handle(link);
    EXPECT_EQ(link.sim.WaitForSingleObject(handle, 600), platform::kWaitFailed);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle);
    EXPECT_EQ(link.sim.NowMs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimBadWait,
    ::testing::Values(HandleCase{"Null", [](Link&) { return platform::kNullHandle; }},
                      HandleCase{"Unknown", [](Link&) { return kUnknownHandle; }},
                      HandleCase{"ClosedEvent",
                                 [](Link& link) {
                                     link.sim.CloseHandle(link.event);
                                     return link.event;
                                 }},
                      HandleCase{"DeviceInfoSet",
                                 [](Link& link) {
                                     return link.sim.SetupDiGetClassDevsA(
                                         kUsbDevice,
                                         platform::kDigcfPresent | platform::kDigcfDeviceInterface);
                                 }}),
    CaseName<HandleCase>);

TEST(SimWaits, CurrentProcessPseudoHandleIsNeverSignalledWhileTheProgramRuns) {
    Link link;
    EXPECT_EQ(link.sim.WaitForSingleObject(platform::kInvalidHandleValue, 600),
              platform::kWaitTimeout);
    EXPECT_EQ(link.sim.NowMs(), 600u);
}

TEST(SimWaits, EndlessWaitOnSomethingNothingWillSignalIsCaughtInsteadOfHanging) {
    Link link;
    link.Read();
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, platform::kInfinite), platform::kWaitFailed);
    EXPECT_EQ(link.sim.NowMs(), 0u);
    EXPECT_EQ(link.sim.Violations().size(), 1u);
}

TEST(SimWaits, SatisfiedWaitResetsAnAutoResetEventOnly) {
    Link link;
    const Handle autoReset = link.sim.CreateEventA(false, true, "");
    EXPECT_EQ(link.sim.WaitForSingleObject(autoReset, 0), platform::kWaitObject0);
    EXPECT_FALSE(link.sim.IsSignalled(autoReset));
    EXPECT_EQ(link.sim.WaitForSingleObject(autoReset, 0), platform::kWaitTimeout);

    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 0), platform::kWaitObject0);
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
}

// --- GetOverlappedResult ----------------------------------------------------------

struct ResultCase {
    std::string name;
    std::vector<ReplySpec> replies;
    std::function<void(Link&)> afterRead;
    bool wait;
    bool ok;
    std::uint32_t error;  // the saved error code afterwards
    std::uint32_t count;
    std::uintptr_t internal;
    std::uint64_t nowAfter;
    std::size_t violations;
};

class SimOverlappedResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SimOverlappedResult, ReportsHowTheReadEndedFromTheRecordItself) {
    const ResultCase& c = GetParam();
    Link link(PrinterWorld(c.replies));
    link.Send();
    ASSERT_FALSE(link.Read());
    c.afterRead(link);

    std::uint32_t count = 99;
    EXPECT_EQ(link.sim.GetOverlappedResult(link.read, &link.ov, &count, c.wait), c.ok);
    EXPECT_EQ(link.sim.SavedErrorCode(), c.error);
    if (c.error != kErrorIoIncomplete) {
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(link.ov.Internal, c.internal);
    EXPECT_EQ(link.sim.NowMs(), c.nowAfter);
    EXPECT_EQ(link.sim.Violations().size(), c.violations);
}

INSTANTIATE_TEST_SUITE_P(Endings, SimOverlappedResult,
                         ::testing::Values(ResultCase{"Completed",
                                                      {{Counting(40), 30}},
                                                      [](Link& l) {
                                                          l.sim.Sleep(100);
                                                          l.LeaveMarkerError();
                                                      },
                                                      true,
                                                      true,
                                                      kMarkerError,
                                                      40,
                                                      0,
                                                      100,
                                                      0},
                                           ResultCase{"PendingWithoutWaiting",
                                                      {{Counting(40), 30}},
                                                      [](Link&) {},
                                                      false,
                                                      false,
                                                      kErrorIoIncomplete,
                                                      0,
                                                      kStatusPending,
                                                      0,
                                                      0},
                                           ResultCase{"PendingWaitsUntilTheReplyArrives",
                                                      {{Counting(40), 80}},
                                                      [](Link&) {},
                                                      true,
                                                      true,
                                                      platform::kErrorIoPending,
                                                      40,
                                                      0,
                                                      80,
                                                      0},
                                           ResultCase{"PendingWithNothingEverComing",
                                                      {},
                                                      [](Link&) {},
                                                      true,
                                                      false,
                                                      kErrorIoIncomplete,
                                                      0,
                                                      kStatusPending,
                                                      0,
                                                      1},
                                           ResultCase{"Cancelled",
                                                      {},
                                                      [](Link& l) { l.sim.CancelIo(l.read); },
                                                      true,
                                                      false,
                                                      platform::kErrorOperationAborted,
                                                      0,
                                                      kStatusCancelled,
                                                      0,
                                                      0},
                                           ResultCase{"HandleClosed",
                                                      {},
                                                      [](Link& l) { l.sim.CloseHandle(l.read); },
                                                      true,
                                                      false,
                                                      platform::kErrorOperationAborted,
                                                      0,
                                                      kStatusCancelled,
                                                      0,
                                                      0}),
                         CaseName<ResultCase>);

// --- ending reads early ------------------------------------------------------------

struct EndCase {
    std::string name;
    std::function<bool(Link&)> end;
    ReadEnd how;
};

class SimReadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SimReadEnd, CompletesThePendingReadAsCancelledWithoutTouchingTheBuffer) {
    Link link(PrinterWorld({{Bytes("late"), 500}}));
    link.Send();
    link.Read();
    link.sim.Sleep(100);
    link.LeaveMarkerError();

    EXPECT_TRUE(GetParam().end(link));
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
    EXPECT_EQ(link.ov.Internal, kStatusCancelled);
    EXPECT_EQ(link.ov.InternalHigh, 0u);
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.Log().reads[0].end, GetParam().how);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 100u);

    link.sim.Sleep(1000);
    EXPECT_EQ(link.buffer[0], 0) << "the reply must not land in a cancelled read's buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SimReadEnd,
    ::testing::Values(
        EndCase{"CancelIo", [](Link& l) { return l.sim.CancelIo(l.read); }, ReadEnd::Cancelled},
        EndCase{"CloseHandle", [](Link& l) { return l.sim.CloseHandle(l.read); }, ReadEnd::Closed}),
    CaseName<EndCase>);

TEST(SimCancel, CancelWithNothingPendingSucceedsAndLeavesTheLastError) {
    Link link;
    link.LeaveMarkerError();
    EXPECT_TRUE(link.sim.CancelIo(link.write));
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
}

TEST(SimCancel, CancelOnlyReachesReadsOfItsOwnHandle) {
    Link link;
    link.Read();
    EXPECT_TRUE(link.sim.CancelIo(link.write));
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
}

class SimCancelBadHandle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(SimCancelBadHandle, FailsWithInvalidHandle) {
    Link link;
    EXPECT_FALSE(link.sim.CancelIo(GetParam().handle(link)));
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimCancelBadHandle,
    ::testing::Values(HandleCase{"Null", [](Link&) { return platform::kNullHandle; }},
                      HandleCase{"InvalidHandleValue",
                                 [](Link&) { return platform::kInvalidHandleValue; }},
                      HandleCase{"Unknown", [](Link&) { return kUnknownHandle; }},
                      HandleCase{"Event", [](Link& l) { return l.event; }}),
    CaseName<HandleCase>);

// --- closing ------------------------------------------------------------------------

struct CloseCase {
    std::string name;
    std::function<Handle(Link&)> handle;
    bool ok;
    std::size_t openAfter;  // of the link's three handles
};

class SimClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SimClose, ClosesRealObjectsAndRejectsEverythingElse) {
    Link link;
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

// --- writes ---------------------------------------------------------------------------

TEST(SimWrites, PrinterReceivesExactlyTheBytesAskedForNotTheRestOfTheBuffer) {
    Link link;
    // Exactly as large as the write, so a read past it is an overflow for ASan.
    auto exact = std::make_unique<std::uint8_t[]>(5);
    std::memcpy(exact.get(), "\n!x\n\n", 5);
    const char longer[] = "ABCDEF";
    std::uint32_t written = 0;

    EXPECT_TRUE(link.sim.WriteFile(link.write, exact.get(), 5, &written));
    EXPECT_EQ(written, 5u);
    EXPECT_TRUE(link.sim.WriteFile(link.write, longer, 3, &written));
    EXPECT_EQ(written, 3u);

    const auto& writes = link.Log().writes;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, Bytes("\n!x\n\n"));
    EXPECT_EQ(writes[0].requested, 5u);
    EXPECT_EQ(writes[0].handle, link.write);
    EXPECT_TRUE(writes[0].succeeded);
    EXPECT_EQ(writes[1].bytes, Bytes("ABC"));
}

TEST(SimWrites, WorldChosenWritesFailWithItsErrorAndDeliverNothing) {
    Link link(PrinterWorld({}, {1}, platform::kErrorDeviceNotConnected));
    std::uint32_t written = 99;

    EXPECT_TRUE(link.Send("first"));
    EXPECT_FALSE(link.sim.WriteFile(link.write, "second", 6, &written));
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorDeviceNotConnected);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(link.Send("third"));

    const auto& writes = link.Log().writes;
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_FALSE(writes[1].succeeded);
    EXPECT_EQ(writes[1].requested, 6u);
    EXPECT_TRUE(writes[1].bytes.empty());
    EXPECT_EQ(writes[2].bytes, Bytes("third"));
}

TEST(SimWrites, ZeroByteWriteReadsNothingAndSucceeds) {
    Link link;
    link.LeaveMarkerError();
    // A zero-length allocation: touching even one byte of it is an overflow.
    auto empty = std::make_unique<std::uint8_t[]>(0);
    std::uint32_t written = 99;

    EXPECT_TRUE(link.sim.WriteFile(link.write, empty.get(), 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
    ASSERT_EQ(link.Log().writes.size(), 1u);
    EXPECT_TRUE(link.Log().writes[0].succeeded);
    EXPECT_TRUE(link.Log().writes[0].bytes.empty());
}

struct FailedWriteCase {
    std::string name;
    std::function<Handle(Link&)> handle;
    std::uint32_t error;
    bool violation;
};

class SimFailedWrite : public ::testing::TestWithParam<FailedWriteCase> {};

TEST_P(SimFailedWrite, FailsWithoutReachingThePrinter) {
    Link link;
    const Handle handle = GetParam().handle(link);
    std::uint32_t written = 99;

    EXPECT_FALSE(link.sim.WriteFile(handle, "data", 4, &written));
    EXPECT_EQ(link.sim.SavedErrorCode(), GetParam().error);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(link.Log().writes.empty());
    EXPECT_EQ(link.sim.Violations().size(), GetParam().violation ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, SimFailedWrite,
    ::testing::Values(FailedWriteCase{"Null", [](Link&) { return platform::kNullHandle; },
                                      platform::kErrorInvalidHandle, false},
                      FailedWriteCase{"InvalidHandleValue",
                                      [](Link&) { return platform::kInvalidHandleValue; },
                                      platform::kErrorInvalidHandle, false},
                      FailedWriteCase{"Unknown", [](Link&) { return kUnknownHandle; },
                                      platform::kErrorInvalidHandle, false},
                      FailedWriteCase{"Closed",
                                      [](Link& l) {
                                          l.sim.CloseHandle(l.write);
                                          return l.write;
                                      },
                                      platform::kErrorInvalidHandle, false},
                      FailedWriteCase{"OverlappedHandleWithoutRecord",
                                      [](Link& l) { return l.read; },
                                      platform::kErrorInvalidParameter, true}),
    CaseName<FailedWriteCase>);

// --- SetupAPI -------------------------------------------------------------------------

WorldSpec ThreeInterfaces() {
    WorldSpec world;
    for (const auto& [path, flags] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"\\\\?\\usb#a", 1}, {"\\\\?\\usb#b", 0}, {"\\\\?\\usb#c", 0x1F}}) {
        InterfaceSpec iface;
        iface.path = path;
        iface.flags = flags;
        world.interfaces.push_back(iface);
    }
    return world;
}

Handle UsbSet(SimDevices& sim) {
    return sim.SetupDiGetClassDevsA(kUsbDevice,
                                    platform::kDigcfPresent | platform::kDigcfDeviceInterface);
}

platform::DeviceInterfaceData FreshData() {
    platform::DeviceInterfaceData data{};
    data.cbSize = 28;
    return data;
}

TEST(SimSetup, EnumeratesEveryInterfaceInBusOrderThenNoMoreItems) {
    SimDevices sim(ThreeInterfaces());
    const Handle set = UsbSet(sim);
    ASSERT_NE(set, platform::kInvalidHandleValue);
    ASSERT_NE(set, platform::kNullHandle);

    std::vector<std::uint32_t> flags;
    std::vector<std::uintptr_t> reserved;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto data = FreshData();
        ASSERT_TRUE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, i, data)) << i;
        EXPECT_EQ(data.cbSize, 28u);
        EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kUsbDevice, sizeof kUsbDevice), 0);
        flags.push_back(data.Flags);
        reserved.push_back(data.Reserved);
    }
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{1, 0, 0x1F}));
    EXPECT_EQ(std::count(reserved.begin(), reserved.end(), 0u), 0);
    std::sort(reserved.begin(), reserved.end());
    EXPECT_EQ(std::unique(reserved.begin(), reserved.end()), reserved.end());

    auto data = FreshData();
    EXPECT_FALSE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 3, data));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorNoMoreItems);
    EXPECT_TRUE(sim.SetupDiDestroyDeviceInfoList(set));
}

struct EnumFailureCase {
    std::string name;
    std::function<Handle(SimDevices&)> set;
    std::uint32_t cbSize;
    std::uint32_t error;
};

class SimEnumFailure : public ::testing::TestWithParam<EnumFailureCase> {};

TEST_P(SimEnumFailure, ReturnsFalseWithTheCodeWindowsGives) {
    SimDevices sim(ThreeInterfaces());
    const Handle set = GetParam().set(sim);
    platform::DeviceInterfaceData data{};
    data.cbSize = GetParam().cbSize;
    EXPECT_FALSE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data));
    EXPECT_EQ(sim.SavedErrorCode(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimEnumFailure,
    ::testing::Values(EnumFailureCase{"InvalidHandleValue",
                                      [](SimDevices&) { return platform::kInvalidHandleValue; }, 28,
                                      platform::kErrorInvalidHandle},
                      EnumFailureCase{"DestroyedSet",
                                      [](SimDevices& sim) {
                                          const Handle set = UsbSet(sim);
                                          sim.SetupDiDestroyDeviceInfoList(set);
                                          return set;
                                      },
                                      28, platform::kErrorInvalidHandle},
                      EnumFailureCase{"SixtyFourBitRecordSize", UsbSet, 32,
                                      kErrorInvalidUserBuffer},
                      EnumFailureCase{"ZeroRecordSize", UsbSet, 0, kErrorInvalidUserBuffer},
                      EnumFailureCase{"SetOfAnotherClass",
                                      [](SimDevices& sim) {
                                          platform::Guid other = kUsbDevice;
                                          other.Data1 = 0x28D78FAD;
                                          return sim.SetupDiGetClassDevsA(
                                              other, platform::kDigcfPresent |
                                                         platform::kDigcfDeviceInterface);
                                      },
                                      28, platform::kErrorNoMoreItems}),
    CaseName<EnumFailureCase>);

TEST(SimSetup, ClassDevsFailureGivesTheInvalidHandleAndTheWorldsError) {
    WorldSpec world = ThreeInterfaces();
    world.classDevsError = platform::kErrorAccessDenied;
    SimDevices sim(world);
    EXPECT_EQ(UsbSet(sim), platform::kInvalidHandleValue);
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorAccessDenied);
    EXPECT_FALSE(sim.SetupDiDestroyDeviceInfoList(platform::kInvalidHandleValue));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInvalidHandle);
}

TEST(SimSetup, DestroyingASetTwiceFailsTheSecondTime) {
    SimDevices sim(ThreeInterfaces());
    const Handle set = UsbSet(sim);
    EXPECT_TRUE(sim.SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(sim.SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInvalidHandle);
}

// A 60-character path: the detail record needs 4 + 60 + 1 = 65 bytes.
constexpr std::string_view kSixtyChars =
    "\\\\?\\usb#vid_0a5f&pid_0100#sixty-char-path-for-detail#0123456";
static_assert(kSixtyChars.size() == 60);
const std::string kSixtyCharPath(kSixtyChars);
constexpr std::uint32_t kNeeded = 65;
constexpr std::uint32_t kUntouched = 0xDDDDDDDD;

// The detail buffer as the program makes it: `size` + 1 zero bytes with the
// record size 5 in front, followed here by guard bytes that must survive.
struct DetailBuffer {
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint8_t kGuardByte = 0xCD;

    explicit DetailBuffer(std::uint32_t detailSize, std::uint32_t cbSize = 5)
        : bytes(detailSize + 1 + kGuard, kGuardByte), size(detailSize) {
        std::fill(bytes.begin(), bytes.begin() + size + 1, 0);
        std::memcpy(bytes.data(), &cbSize, std::min<std::size_t>(4, size + 1));
    }
    bool GuardIntact() const {
        return std::all_of(bytes.begin() + size + 1, bytes.end(),
                           [](std::uint8_t b) { return b == kGuardByte; });
    }
    // Everything from byte 4 up to `size` (the program's spare last byte included).
    std::string Tail() const {
        return size + 1 > 4 ? std::string(bytes.begin() + 4, bytes.begin() + size + 1)
                            : std::string();
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t size;
};

struct DetailCase {
    std::string name;
    DetailBehaviour behaviour;
    std::uint32_t reportedSize;
    std::uint32_t queryReports;  // kUntouched when the query leaves RequiredSize alone
    std::uint32_t fetchSize;
    bool fetchOk;
    std::uint32_t fetchError;  // the saved error code after the fetch
    std::uint32_t fetchReports;
    bool pathWritten;
};

class SimDetail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(SimDetail, SizeQueryThenFetchBehaveAsConfiguredAndNeverWritePastTheBuffer) {
    const DetailCase& c = GetParam();
    WorldSpec world;
    InterfaceSpec iface;
    iface.path = kSixtyCharPath;
    iface.detail = c.behaviour;
    iface.reportedSize = c.reportedSize;
    world.interfaces = {iface};
    SimDevices sim(world);
    const Handle set = UsbSet(sim);
    auto data = FreshData();
    ASSERT_TRUE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data));

    std::uint32_t required = kUntouched;
    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInsufficientBuffer);
    EXPECT_EQ(required, c.queryReports);

    DetailBuffer buffer(c.fetchSize);
    required = kUntouched;
    EXPECT_EQ(sim.SetupDiGetDeviceInterfaceDetailA(set, data, buffer.bytes.data(), c.fetchSize,
                                                   &required),
              c.fetchOk);
    EXPECT_EQ(sim.SavedErrorCode(), c.fetchError);
    EXPECT_EQ(required, c.fetchReports);
    EXPECT_TRUE(buffer.GuardIntact());
    if (c.pathWritten) {
        const std::string expected = kSixtyCharPath + std::string(c.fetchSize - kNeeded + 2, '\0');
        EXPECT_EQ(buffer.Tail(), expected);
    } else {
        EXPECT_EQ(buffer.Tail(), std::string(buffer.Tail().size(), '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimDetail,
    ::testing::Values(
        DetailCase{"Normal", DetailBehaviour::Normal, 0, kNeeded, kNeeded, true,
                   platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"NormalIntoABiggerBuffer", DetailBehaviour::Normal, 0, kNeeded, 100, true,
                   platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"NormalOneByteShort", DetailBehaviour::Normal, 0, kNeeded, kNeeded - 1, false,
                   platform::kErrorInsufficientBuffer, kNeeded, false},
        DetailCase{"SizeQueryReportsNothing", DetailBehaviour::SizeQueryReportsNothing, 0,
                   kUntouched, kNeeded, true, platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"ReportsALargerSize", DetailBehaviour::ReportsSize, 100, 100, 100, true,
                   platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"ReportsATooSmallSize", DetailBehaviour::ReportsSize, 20, 20, 20, false,
                   platform::kErrorInsufficientBuffer, kNeeded, false},
        DetailCase{"ReportsLessThanTheHeader", DetailBehaviour::ReportsSize, 2, 2, 2, false,
                   kErrorInvalidUserBuffer, kUntouched, false},
        DetailCase{"ReportsZero", DetailBehaviour::ReportsSize, 0, 0, 0, false,
                   kErrorInvalidUserBuffer, kUntouched, false},
        DetailCase{"FetchReportsOtherSize", DetailBehaviour::FetchReportsOtherSize, 200, kNeeded,
                   kNeeded, true, platform::kErrorInsufficientBuffer, 200, true},
        DetailCase{"FetchWritesNoPath", DetailBehaviour::FetchWritesNoPath, 0, kNeeded, kNeeded,
                   true, platform::kErrorInsufficientBuffer, kNeeded, false}),
    CaseName<DetailCase>);

TEST(SimSetup, DetailFetchRejectsARecordWhoseSizeFieldIsNotFive) {
    WorldSpec world;
    InterfaceSpec iface;
    iface.path = kSixtyCharPath;
    world.interfaces = {iface};
    SimDevices sim(world);
    const Handle set = UsbSet(sim);
    auto data = FreshData();
    sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data);

    DetailBuffer buffer(kNeeded, 8);  // the 64-bit layout's size
    std::uint32_t required = kUntouched;
    EXPECT_FALSE(
        sim.SetupDiGetDeviceInterfaceDetailA(set, data, buffer.bytes.data(), kNeeded, &required));
    EXPECT_EQ(sim.SavedErrorCode(), kErrorInvalidUserBuffer);
    EXPECT_EQ(required, kUntouched);
    EXPECT_EQ(buffer.Tail(), std::string(kNeeded - 3, '\0'));

    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 10, &required));
    EXPECT_EQ(sim.SavedErrorCode(), kErrorInvalidUserBuffer);
}

TEST(SimSetup, DetailNeedsALiveSetAndInterfaceDataFromIt) {
    SimDevices sim(ThreeInterfaces());
    const Handle set = UsbSet(sim);
    auto data = FreshData();
    sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data);
    std::uint32_t required = kUntouched;

    auto forged = FreshData();
    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, forged, nullptr, 0, &required));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInvalidParameter);

    sim.SetupDiDestroyDeviceInfoList(set);
    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInvalidHandle);
    EXPECT_EQ(required, kUntouched);
}

// --- opening files and events ----------------------------------------------------------

TEST(SimOpen, OpensGiveDistinctPointerLikeHandlesAndAreCounted) {
    Link link;
    const Handle third =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    std::vector<Handle> handles = {link.read, link.write, link.event, third};
    for (Handle h : handles) {
        EXPECT_NE(h, platform::kNullHandle);
        EXPECT_NE(h, platform::kInvalidHandleValue);
        EXPECT_EQ(h % 4, 0u) << h;
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
    EXPECT_EQ(link.Log().opens, 3u);

    link.sim.CloseHandle(third);
    const Handle fourth =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    EXPECT_NE(fourth, third) << "handle values are not reused within a run";
}

TEST(SimOpen, SuccessfulOpenClearsTheLastError) {
    Link link;
    link.LeaveMarkerError();
    link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);
}

struct OpenFailureCase {
    std::string name;
    std::string path;
    std::uint32_t error;
};

class SimOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SimOpenFailure, GivesTheInvalidHandleValueAndTheInterfacesError) {
    WorldSpec world = PrinterWorld();
    InterfaceSpec unplugged;
    unplugged.path = "\\\\?\\usb#vid_0a5f&pid_0100#gone";
    unplugged.openError = platform::kErrorDeviceNotConnected;
    world.interfaces.push_back(unplugged);
    SimDevices sim(world);

    EXPECT_EQ(sim.CreateFileA(GetParam().path.c_str(), kReadWrite, kShare, platform::kOpenExisting,
                              platform::kFileFlagOverlapped),
              platform::kInvalidHandleValue);
    EXPECT_EQ(sim.SavedErrorCode(), GetParam().error);
    EXPECT_EQ(sim.OpenHandleCount(), 0u);
    EXPECT_EQ(sim.PrinterAt(kPrinterPath)->opens, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimOpenFailure,
    ::testing::Values(
        OpenFailureCase{"InterfaceWithoutADevice", "\\\\?\\usb#vid_0a5f&pid_0100#gone",
                        platform::kErrorDeviceNotConnected},
        OpenFailureCase{"UnknownPath", "\\\\?\\usb#nothing", platform::kErrorFileNotFound},
        OpenFailureCase{"OtherLetterCase",
                        "\\\\?\\USB#VID_0A5F&PID_0100#SIM01#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
                        platform::kErrorFileNotFound},
        OpenFailureCase{"PathPrefix", kPrinterPath.substr(0, kPrinterPath.size() - 1),
                        platform::kErrorFileNotFound}),
    CaseName<OpenFailureCase>);

TEST(SimOpen, CallsAreRecordedWithTheirNumbersAndText) {
    Link link;
    const auto& calls = link.sim.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "CreateFileA");
    EXPECT_EQ(calls[0].text, kPrinterPath);
    EXPECT_EQ(calls[0].args, (std::vector<std::uint64_t>{kReadWrite, kShare, 3, 0x40000000u}));
    EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{kReadWrite, kShare, 3, 0}));
    EXPECT_EQ(calls[2].name, "CreateEventA");
    EXPECT_EQ(calls[2].args, (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(calls[2].text, "");

    link.Read(200);
    link.sim.WaitForSingleObject(link.event, 600);
    EXPECT_EQ(calls[3].name, "ReadFile");
    EXPECT_EQ(calls[3].args, (std::vector<std::uint64_t>{link.read, 200}));
    EXPECT_EQ(calls[4].args, (std::vector<std::uint64_t>{link.event, 600}));
}

TEST(SimEvents, WorldChosenCreationsFailBeforeLaterOnesSucceed) {
    WorldSpec world = PrinterWorld();
    world.createEventFailures = 2;
    SimDevices sim(world);

    EXPECT_EQ(sim.CreateEventA(true, true, ""), platform::kNullHandle);
    EXPECT_EQ(sim.SavedErrorCode(), kSimCreateEventError);
    EXPECT_EQ(sim.CreateEventA(true, true, ""), platform::kNullHandle);
    const Handle event = sim.CreateEventA(true, true, "");
    EXPECT_NE(event, platform::kNullHandle);
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorSuccess);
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
    EXPECT_TRUE(sim.ResetEvent(event));
    EXPECT_FALSE(sim.IsSignalled(event));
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
    link.sim.CloseHandle(link.event);
    for (Handle h : {platform::kNullHandle, platform::kInvalidHandleValue, kUnknownHandle,
                     link.read, link.event}) {
        EXPECT_FALSE(link.sim.ResetEvent(h)) << h;
        EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle) << h;
    }
}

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

TEST_P(SimFormatMessage, StoresTheWholeTextOrNothing) {
    const MessageCase& c = GetParam();
    Link link;
    link.LeaveMarkerError();
    constexpr std::size_t kGuard = 32;
    std::vector<char> buffer(c.size + kGuard, '#');
    std::fill(buffer.begin(), buffer.begin() + c.size, '\0');

    EXPECT_EQ(link.sim.FormatMessageA(c.flags, c.id, 0, buffer.data(), c.size), c.result);
    EXPECT_EQ(link.sim.SavedErrorCode(), c.error);
    EXPECT_EQ(std::string(buffer.data()), c.text);
    EXPECT_TRUE(std::all_of(buffer.begin() + c.size, buffer.end(), [](char b) { return b == '#'; }))
        << "written past the buffer";
    EXPECT_EQ(link.sim.Violations().size(), c.violation ? 1u : 0u);
}

const std::string kInvalidHandleText = "The handle is invalid.\r\n";
const std::string kWrongDisketteText =
    "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive "
    "%1.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SimFormatMessage,
    ::testing::Values(
        MessageCase{"Fits", kSystemText, 6, 128, 24, kMarkerError, kInvalidHandleText, false},
        MessageCase{"FitsExactlyWithItsNul", kSystemText, 6, 25, 24, kMarkerError,
                    kInvalidHandleText, false},
        MessageCase{"OneByteShortOfItsNul", kSystemText, 6, 24, 0,
                    platform::kErrorInsufficientBuffer, "", false},
        MessageCase{"LongerThanTheBuffer", kSystemText, kSimCodeTooLong, 128, 0,
                    platform::kErrorInsufficientBuffer, "", false},
        MessageCase{"NoText", kSystemText, kSimCodeNoText, 128, 0, kErrorMrMidNotFound, "", false},
        MessageCase{"OneByte", kSystemText, kSimCodeOneByte, 128, 1, kMarkerError, "\n", false},
        MessageCase{"TwoBytes", kSystemText, kSimCodeTwoBytes, 128, 2, kMarkerError, "\r\n", false},
        MessageCase{"ThreeBytes", kSystemText, kSimCodeThreeBytes, 128, 3, kMarkerError, "X\r\n",
                    false},
        MessageCase{"InsertsLeftInPlaceWhenIgnored", kSystemText, 34, 128,
                    static_cast<std::uint32_t>(kWrongDisketteText.size()), kMarkerError,
                    kWrongDisketteText, false},
        MessageCase{"InsertsWithoutArgumentsAreCaught", platform::kFormatMessageFromSystem, 34, 128,
                    0, platform::kErrorInvalidParameter, "", true},
        MessageCase{"NoInsertsNeedNoIgnoreFlag", platform::kFormatMessageFromSystem, 6, 128, 24,
                    kMarkerError, kInvalidHandleText, false}),
    CaseName<MessageCase>);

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
    SimDevices sim(WorldSpec{});
    for (const auto& [code, text] : texts) {
        char buffer[129] = {};
        const std::uint32_t length = sim.FormatMessageA(kSystemText, code, 0, buffer, 128);
        EXPECT_EQ(std::string(buffer, length), text + "\r\n") << code;
    }
    char buffer[256] = {};
    EXPECT_EQ(sim.FormatMessageA(kSystemText, kSimCodeTooLong, 0, buffer, sizeof buffer), 140u);
    EXPECT_EQ(std::string(buffer).substr(138), "\r\n");
}

// --- the last error -------------------------------------------------------------------------

struct KeepsErrorCase {
    std::string name;
    std::function<bool(Link&)> call;  // returns whether the call succeeded
};

class SimSuccessKeepsLastError : public ::testing::TestWithParam<KeepsErrorCase> {};

TEST_P(SimSuccessKeepsLastError, LeavesTheCodeOfTheCallBefore) {
    Link link(PrinterWorld({{Counting(8), 0}}));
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
                           l.LeaveMarkerError();
                           std::uint32_t count = 0;
                           return l.sim.GetOverlappedResult(l.read, &l.ov, &count, true);
                       }}),
    CaseName<KeepsErrorCase>);

TEST(SimLastError, CreationsThatSucceedClearIt) {
    Link link;
    link.LeaveMarkerError();
    link.sim.CreateEventA(true, true, "");
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);

    link.LeaveMarkerError();
    UsbSet(link.sim);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorSuccess);
}

// --- time, text and teardown --------------------------------------------------------------

TEST(SimClock, StartsAtZeroAndSleepAdvancesItExactly) {
    SimDevices sim(WorldSpec{});
    EXPECT_EQ(sim.NowMs(), 0u);
    sim.Sleep(100);
    sim.Sleep(0);
    sim.Sleep(2000);
    EXPECT_EQ(sim.NowMs(), 2100u);
}

struct TextCase {
    std::string name;
    std::string ansi;
    std::string text;
};

class SimCodePage : public ::testing::TestWithParam<TextCase> {};

TEST_P(SimCodePage, ConvertsBothWays) {
    SimDevices sim(WorldSpec{});
    EXPECT_EQ(sim.AnsiToText(GetParam().ansi), GetParam().text);
    EXPECT_EQ(sim.TextToAnsi(GetParam().text), GetParam().ansi);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimCodePage,
    ::testing::Values(TextCase{"Ascii", "\\\\?\\usb#vid_0a5f", "\\\\?\\usb#vid_0a5f"},
                      TextCase{"EmbeddedNuls", std::string("ab\0\0", 4), std::string("ab\0\0", 4)},
                      TextCase{"Latin1", "caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
                      TextCase{"C1Range", "\x80\x9F", "\xC2\x80\xC2\x9F"}),
    CaseName<TextCase>);

TEST(SimCodePage, CharactersOutsideLatin1BecomeQuestionMarks) {
    SimDevices sim(WorldSpec{});
    EXPECT_EQ(sim.TextToAnsi("\xE2\x82\xAC 5"), "? 5");      // euro sign
    EXPECT_EQ(sim.TextToAnsi("x\xF0\x9F\x98\x80y"), "x?y");  // emoji
}

TEST(SimTeardown, PendingReadsAreDroppedWithoutTouchingReleasedBuffers) {
    auto released = std::make_unique<std::uint8_t[]>(256);
    {
        Link link(PrinterWorld({{Bytes("late"), 50}}));
        link.Send();
        link.sim.ReadFile(link.read, released.get(), 256, &link.bytesRead, &link.ov);
        released.reset();
        EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    }  // an AddressSanitizer build fails here if the read were completed
}

#if defined(__SANITIZE_ADDRESS__)
#define VELKARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARO_ASAN 1
#endif
#endif

#ifdef VELKARO_ASAN
TEST(SimTeardownDeathTest, CompletionIntoAReleasedBufferIsAUseAfterFree) {
    EXPECT_DEATH(
        {
            Link link(PrinterWorld({{Bytes("late"), 50}}));
            link.Send();
            auto released = std::make_unique<std::uint8_t[]>(256);
            link.sim.ReadFile(link.read, released.get(), 256, &link.bytesRead, &link.ov);
            released.reset();
            link.sim.Sleep(100);
        },
        "heap-use-after-free");
}
#endif

}  // namespace
}  // namespace velkaro::sim
