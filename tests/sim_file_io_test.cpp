// The virtual printers as the simulation carries them out: what they receive, and
// how what their models do reaches overlapped reads in virtual time, through the
// buffer and OVERLAPPED record the program handed over. What each printer does is
// the model's, and tested on its own (printer_model_test.cpp).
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

// --- overlapped reads ---------------------------------------------------------

TEST(SimReads, PendingReadFillsTheBufferOnlyWhenTheReplyArrivesAndSignalsThen) {
    const auto reply = Bytes("\x02reply");
    // A single reply, due 50 ms after the write that wakes the printer; here that write is at t=0,
    // so the reply is due at t=50.
    Link link(PrinterWorld({{reply, 50}}));
    ASSERT_TRUE(link.Send());
    // The event is signalled before the read, so the next check can show that starting a pending
    // read resets it.
    ASSERT_TRUE(link.sim.IsSignalled(link.event));

    // Nothing has arrived at t=0, so ReadFile returns false with ERROR_IO_PENDING. It marks the
    // record with STATUS_PENDING and leaves the count out-parameter at 0.
    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorIoPending);
    EXPECT_FALSE(link.sim.IsSignalled(link.event)) << "starting a pending read clears the event";
    EXPECT_EQ(link.ov.Internal, kStatusPending);
    EXPECT_EQ(link.bytesRead, 0u);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);

    // t=49, one millisecond before the reply is due: the buffer, the event and the record must all
    // be untouched.
    link.sim.Sleep(49);
    EXPECT_TRUE(std::all_of(link.buffer.begin(), link.buffer.end(), [](auto b) { return b == 0; }))
        << "nothing may reach the buffer before the reply arrives";
    EXPECT_FALSE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, kStatusPending);

    // At t=50 the reply is copied into the program's buffer. Internal becomes 0 and InternalHigh
    // holds the byte count, which is where a pending read's count lives.
    link.sim.Sleep(1);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), link.buffer.begin()));
    EXPECT_EQ(link.buffer[reply.size()], 0) << "no byte beyond the reply";
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, 0u);
    EXPECT_EQ(link.ov.InternalHigh, reply.size());
    EXPECT_EQ(link.bytesRead, 0u) << "a pending read's count arrives only in the record";
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    // The log times each read; here it started at t=0 with ReadFile and ended at t=50 when the
    // reply landed.
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Completed);
    EXPECT_EQ(link.Log().reads[0].startedAtMs, 0u);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 50u);
    EXPECT_EQ(link.Log().reads[0].bytes, reply.size());
}

// Sleep(100) spans the reply due at 50. The clock fires that completion at t=50 and then runs on
// to 100, so the logged end time is 50, not 100.
TEST(SimReads, ReplyDueInTheMiddleOfASleepCompletesAtItsOwnTime) {
    Link link(PrinterWorld({{Bytes("ok"), 50}}));
    link.Send();
    link.Read();
    link.sim.Sleep(100);

    EXPECT_EQ(link.sim.NowMs(), 100u);
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 50u);
}

// With delay 0, the 40-byte reply is already waiting when ReadFile runs. The event is reset first,
// so that the immediate completion is seen setting it again.
TEST(SimReads, ReplyAlreadyWaitingCompletesInsideReadFileLeavingTheLastErrorAlone) {
    const auto reply = Counting(40);
    Link link(PrinterWorld({{reply, 0}}));
    link.Send();
    link.sim.ResetEvent(link.event);
    link.LeaveMarkerError();

    // An immediate completion returns true, fills bytesRead as well as the record, and does not
    // touch the last error.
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

// A 300-byte reply read 256 bytes at a time: the first read takes 256, the second takes 300 - 256
// = 44 at once, and the clock stays at 0 throughout.
TEST(SimReads, ReplyLargerThanTheReadLeavesTheRestForTheNextReadAtOnce) {
    const auto reply = Counting(300);
    Link link(PrinterWorld({{reply, 0}}));
    link.Send();

    ASSERT_TRUE(link.Read(256));
    EXPECT_EQ(link.bytesRead, 256u);
    EXPECT_EQ(link.buffer[255], reply[255]);
    EXPECT_EQ(link.buffer[256], 0) << "a read never writes past what it asked for";

    // The buffer is cleared so the second read's 44 bytes are compared from a known state.
    std::fill(link.buffer.begin(), link.buffer.end(), 0);
    ASSERT_TRUE(link.Read(256));
    EXPECT_EQ(link.bytesRead, 44u);
    EXPECT_TRUE(std::equal(reply.begin() + 256, reply.end(), link.buffer.begin()));
    EXPECT_EQ(link.sim.NowMs(), 0u);
}

// A zero-length write opens nothing on the printer's side: the reply with delay 0 is not due until
// the first write that carries bytes.
TEST(SimReads, NothingArrivesBeforeTheFirstNonEmptyWriteOfTheConnection) {
    Link link(PrinterWorld({{Bytes("R"), 0}}));
    std::uint32_t written = 99;
    ASSERT_TRUE(link.sim.WriteFile(link.write, link.buffer.data(), 0, &written));

    EXPECT_FALSE(link.Read()) << "a zero-byte write does not wake the printer";
    // A full second passes and the read is still pending, because nothing has started the
    // printer's reply.
    link.sim.Sleep(1000);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);

    // Send at t=1000 wakes the printer. Its reply has no delay, so it lands during the write and
    // the logged end time is 1000.
    link.Send();
    EXPECT_EQ(link.sim.PendingReadCount(), 0u) << "a reply with no delay completes at the write";
    EXPECT_EQ(link.buffer[0], 'R');
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 1000u);
}

TEST(SimReads, ZeroByteReplyCompletesAPendingReadWithNothing) {
    // An empty reply due 20 ms after the write still counts as a completion, with zero bytes.
    Link link(PrinterWorld({{{}, 20}}));
    link.Send();
    link.Read();
    link.sim.Sleep(20);

    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.ov.Internal, 0u);
    EXPECT_EQ(link.ov.InternalHigh, 0u);
    // count starts at 99 to show that GetOverlappedResult overwrites it with the record's 0.
    std::uint32_t count = 99;
    EXPECT_TRUE(link.sim.GetOverlappedResult(link.read, &link.ov, &count, true));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Completed);
}

TEST(SimReads, ReopeningAfterEveryHandleClosedRestartsTheReplyTiming) {
    // Replies are taken in order across connections. A answers the first connection's write at
    // once; B is due 10 ms after a write, and that write only comes on the reopened connection.
    Link link(PrinterWorld({{Bytes("A"), 0}, {Bytes("B"), 10}}));
    link.Send();
    ASSERT_TRUE(link.Read());
    link.sim.CloseHandle(link.read);
    // With both handles closed the connection ends, so the next open starts a new one whose reply
    // timing waits for its own first write.
    link.sim.CloseHandle(link.write);

    link.read = link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare,
                                     platform::kOpenExisting, platform::kFileFlagOverlapped);
    link.write =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    // Four opens are counted: two from the Link's construction and the two just made.
    EXPECT_EQ(link.Log().opens, 4u);
    EXPECT_FALSE(link.Read());
    link.sim.Sleep(500);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u) << "B waits for a write on the new connection";

    link.Send();  // t=500
    // B was due 10 ms after the write at t=500, so it lands at 510.
    link.sim.Sleep(10);
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.buffer[0], 'B');
    EXPECT_EQ(link.Log().reads.back().endedAtMs, 510u);
}

// The first Read leaves a read pending on link.ov. Handing the same record to a second ReadFile
// while it is pending is refused with ERROR_INVALID_PARAMETER and one violation, and no second
// read starts.
TEST(SimReads, ReusingTheRecordOfAStillPendingReadIsCaught) {
    Link link;
    link.Send();
    EXPECT_FALSE(link.Read());
    EXPECT_FALSE(link.Read());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidParameter);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    EXPECT_EQ(link.sim.Violations().size(), 1u);
}

// With no Send the read stays pending. CancelIo ends it, so the record may start a new pending
// read with no violation.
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
    // Picks the handle to read from; it may change the link first, as the Closed case does.
    std::function<Handle(Link&)> handle;
    std::uint32_t error;
    // Whether the failure is also counted as a violation, not just as a returned error.
    bool violation;
};

class SimFailedRead : public ::testing::TestWithParam<FailedReadCase> {};

TEST_P(SimFailedRead, FailsAtOnceLeavingTheEventAsItWas) {
    // A zero-delay reply is waiting after Send, so a read on a valid handle would fill the buffer.
    // buffer[0] staying 0 proves that the failed read never reached the printer.
    Link link(PrinterWorld({{Bytes("R"), 0}}));
    link.Send();
    const Handle handle = GetParam().handle(link);
    ASSERT_TRUE(link.sim.IsSignalled(link.event));
    // Preset to a nonzero value so the check below shows the failed call zeroes the count.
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
                                         // Closing the read handle first turns its value into a
                                         // stale one.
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
    // Preset so the count that GetOverlappedResult reports can be traced back to the record: it
    // has no other source.
    link.ov.InternalHigh = 123;
    EXPECT_FALSE(link.sim.ReadFile(platform::kInvalidHandleValue, link.buffer.data(), 256,
                                   &link.bytesRead, &link.ov));
    EXPECT_EQ(link.ov.Internal, kStatusPending);

    std::uint32_t count = 0;
    // The event was never reset by the failed read and is still signalled, so the wait is
    // satisfied at once. The still-pending record then yields success with count 123.
    EXPECT_TRUE(
        link.sim.GetOverlappedResult(platform::kInvalidHandleValue, &link.ov, &count, true));
    EXPECT_EQ(count, 123u);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle) << "left by the ReadFile";
    EXPECT_TRUE(link.sim.Violations().empty());
}

// With hEvent null, completion is signalled only on the file handle, which the program then waits
// on directly.
TEST(SimReads, ReadWithoutAnEventSignalsOnlyTheFileHandle) {
    Link link(PrinterWorld({{Bytes("R"), 30}}));
    link.ov.hEvent = platform::kNullHandle;
    link.Send();
    EXPECT_FALSE(link.Read());

    // Waiting on the read handle moves virtual time to 30, where the reply lands and signals that
    // handle.
    EXPECT_EQ(link.sim.WaitForSingleObject(link.read, 600), platform::kWaitObject0);
    EXPECT_EQ(link.sim.NowMs(), 30u);
    EXPECT_TRUE(link.sim.IsSignalled(link.event)) << "an event the read was not given stays as is";
    std::uint32_t count = 0;
    // No wait is needed here: the read has already completed, so bWait false still succeeds with
    // the one byte.
    EXPECT_TRUE(link.sim.GetOverlappedResult(link.read, &link.ov, &count, false));
    EXPECT_EQ(count, 1u);
}

// --- GetOverlappedResult ----------------------------------------------------------

struct ResultCase {
    std::string name;
    // Replies for the world; an empty list means nothing ever answers.
    std::vector<worlds::ReplySetup> replies;
    // Runs between the pending ReadFile and GetOverlappedResult, and may move time, cancel, or
    // close the handle.
    std::function<void(Link&)> afterRead;
    // Passed as GetOverlappedResult's wait flag.
    bool wait;
    bool ok;
    std::uint32_t error;  // the saved error code afterwards
    std::uint32_t count;
    // Expected Internal status left in the record afterwards.
    std::uintptr_t internal;
    // Expected virtual time after the call, which shows whether the wait advanced the clock.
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

    // Preset so a call that writes the count is seen doing it.
    std::uint32_t count = 99;
    EXPECT_EQ(link.sim.GetOverlappedResult(link.read, &link.ov, &count, c.wait), c.ok);
    EXPECT_EQ(link.sim.SavedErrorCode(), c.error);
    // For ERROR_IO_INCOMPLETE the count is not compared, so the 0 those cases list is unused.
    if (c.error != kErrorIoIncomplete) {
        EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(link.ov.Internal, c.internal);
    EXPECT_EQ(link.sim.NowMs(), c.nowAfter);
    EXPECT_EQ(link.sim.Violations().size(), c.violations);
}

// In PendingWaitsUntilTheReplyArrives the wait moves the clock to 80 and leaves ERROR_IO_PENDING,
// which ReadFile had set. In PendingWithNothingEverComing the wait could never end, so it fails at
// once with ERROR_IO_INCOMPLETE, keeps the clock at 0 and counts one violation.
INSTANTIATE_TEST_SUITE_P(Endings, SimOverlappedResult,
                         ::testing::Values(ResultCase{"Completed",
                                                      {{Counting(40), 30}},
                                                      [](Link& l) {
                                                          // The reply landed at 30, so by t=100 the record is
                                                          // complete; the marker then shows that
                                                          // GetOverlappedResult keeps the last error on
                                                          // success.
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
    // Ends the pending read and returns whether that call succeeded.
    std::function<bool(Link&)> end;
    ReadEnd how;
};

class SimReadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SimReadEnd, CompletesThePendingReadAsCancelledWithoutTouchingTheBuffer) {
    // The reply is due at 500, well after the read is ended at t=100.
    Link link(PrinterWorld({{Bytes("late"), 500}}));
    link.Send();
    link.Read();
    link.sim.Sleep(100);
    link.LeaveMarkerError();

    // Either way of ending succeeds without touching the marker. The record gets STATUS_CANCELLED
    // with a count of 0, the event is set, and the log dates the end at 100.
    EXPECT_TRUE(GetParam().end(link));
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
    EXPECT_EQ(link.ov.Internal, kStatusCancelled);
    EXPECT_EQ(link.ov.InternalHigh, 0u);
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.Log().reads[0].end, GetParam().how);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 100u);

    // Sleeping past 500 reaches the time the reply was due; it must be dropped, not written into
    // the ended read's buffer.
    link.sim.Sleep(1000);
    EXPECT_EQ(link.buffer[0], 0) << "the reply must not land in a cancelled read's buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SimReadEnd,
    ::testing::Values(
        EndCase{"CancelIo", [](Link& l) { return l.sim.CancelIo(l.read); }, ReadEnd::Cancelled},
        EndCase{"CloseHandle", [](Link& l) { return l.sim.CloseHandle(l.read); }, ReadEnd::Closed}),
    CaseName<EndCase>);

// A printer that ends a cancelled read late: the cancel succeeds, the read stays
// pending, and what ends it later writes through the buffer and record it was given.
worlds::WorldSetup LateCancelWorld(std::vector<worlds::ReplySetup> replies,
                                   void (*late)(worlds::PrinterSetup&)) {
    worlds::WorldSetup world = PrinterWorld(std::move(replies));
    // Lets each test adjust the first interface's printer after PrinterWorld has built it.
    late(*world.interfaces[0].printer);
    return world;
}

TEST(SimLateCancel, ReplyDueAfterTheCancelStillFillsTheBuffer) {
    Link link(LateCancelWorld({{Bytes("late"), 500}},
                              [](worlds::PrinterSetup& p) { p.lateCancelMs = 3000; }));
    link.Send();
    link.Read();
    link.sim.Sleep(100);
    // CancelIo itself succeeds, but the read stays pending with STATUS_PENDING until something
    // actually ends it.
    ASSERT_TRUE(link.sim.CancelIo(link.read));
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    EXPECT_EQ(link.ov.Internal, kStatusPending);

    // By t=1100 the reply has landed at 500. The read ends Completed, with the 4 bytes in the
    // program's buffer and count.
    link.sim.Sleep(1000);
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_EQ(link.ov.Internal, kStatusSuccess);
    EXPECT_EQ(link.ov.InternalHigh, 4u);
    EXPECT_EQ(link.buffer[0], 'l');
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Completed);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 500u);
}

TEST(SimLateCancel, WithoutAReplyTheReadEndsCancelledWhenTheCancelTakesEffect) {
    // No reply ever comes, so only the cancel asked for at t=100 can end the read, at 100 + 3000 =
    // 3100.
    Link link(LateCancelWorld({}, [](worlds::PrinterSetup& p) { p.lateCancelMs = 3000; }));
    link.Send();
    link.Read();
    link.sim.Sleep(100);
    ASSERT_TRUE(link.sim.CancelIo(link.read));
    ASSERT_TRUE(link.sim.CancelIo(link.read)) << "a second cancel does not hasten the first";
    // Closing the handle does not end the read sooner either.
    ASSERT_TRUE(link.sim.CloseHandle(link.read));
    // A 2999 ms wait from t=100 stops at 3099 and times out. One more millisecond reaches 3100,
    // where the cancel takes effect and sets the event.
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 2999), platform::kWaitTimeout);
    EXPECT_EQ(link.sim.WaitForSingleObject(link.event, 1), platform::kWaitObject0);
    EXPECT_EQ(link.ov.Internal, kStatusCancelled);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::Cancelled) << "the cancel reached it first";
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 3100u);
}

TEST(SimLateCancel, ACancelThatNeverEndsLeavesTheReadPendingEvenAfterItsHandleIsClosed) {
    // cancelNeverEnds: a cancel is accepted but never takes effect, so nothing but a reply could
    // end the read.
    Link link(LateCancelWorld({}, [](worlds::PrinterSetup& p) { p.cancelNeverEnds = true; }));
    link.Send();
    link.Read();
    ASSERT_TRUE(link.sim.CancelIo(link.read));
    ASSERT_TRUE(link.sim.CloseHandle(link.read));
    // A minute of virtual time still leaves the read pending, and the log reports it as
    // StillPending.
    link.sim.Sleep(60000);
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    EXPECT_EQ(link.ov.Internal, kStatusPending);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::StillPending);
}

// The write handle has nothing pending; CancelIo still succeeds and leaves the last error as it
// was.
TEST(SimCancel, CancelWithNothingPendingSucceedsAndLeavesTheLastError) {
    Link link;
    link.LeaveMarkerError();
    EXPECT_TRUE(link.sim.CancelIo(link.write));
    EXPECT_EQ(link.sim.SavedErrorCode(), kMarkerError);
}

// The only pending read belongs to the read handle, so cancelling on the write handle leaves it
// pending.
TEST(SimCancel, CancelOnlyReachesReadsOfItsOwnHandle) {
    Link link;
    link.Read();
    EXPECT_TRUE(link.sim.CancelIo(link.write));
    EXPECT_EQ(link.sim.PendingReadCount(), 1u);
}

class SimCancelBadHandle : public ::testing::TestWithParam<HandleCase> {};

// Each of these handle values fails with ERROR_INVALID_HANDLE, the event handle included, since it
// has no reads to cancel.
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

// --- writes ---------------------------------------------------------------------------

// --- a printer that hangs up or takes one connection -----------------------

TEST(SimHangUp, PendingReadEndsWithPipeNotConnectedAndLaterReadsFailAtOnce) {
    worlds::WorldSetup world = PrinterWorld({{Bytes("\x02late"), 500}});
    // The read side hangs up at t=150, before the reply due at 500, so the hang-up is what ends
    // the pending read.
    world.interfaces[0].printer->hangUpReadMs = 150;
    Link link(std::move(world));
    ASSERT_TRUE(link.Send());
    ASSERT_FALSE(link.Read());

    // At t=149 the read is still pending; one more millisecond brings the hang-up.
    link.sim.Sleep(149);
    EXPECT_EQ(link.ov.Internal, kStatusPending);
    link.sim.Sleep(1);
    EXPECT_TRUE(link.sim.IsSignalled(link.event));
    // Preset so the failed call is seen zeroing it.
    std::uint32_t count = 7;
    EXPECT_FALSE(link.sim.GetOverlappedResult(link.read, &link.ov, &count, false));
    EXPECT_EQ(link.sim.SavedErrorCode(), worlds::kErrorPipeNotConnected);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(link.Log().reads.size(), 1u);
    EXPECT_EQ(link.Log().reads[0].end, ReadEnd::HungUp);
    EXPECT_EQ(link.Log().reads[0].endedAtMs, 150u);

    // At t=1150 the reply's due time has passed, yet it never arrived, and a new read fails at
    // once with the same error.
    link.sim.Sleep(1000);
    EXPECT_FALSE(link.Read()) << "the reply due later never comes: the read side is gone";
    EXPECT_EQ(link.sim.SavedErrorCode(), worlds::kErrorPipeNotConnected);
    EXPECT_EQ(link.sim.PendingReadCount(), 0u);
    EXPECT_TRUE(link.sim.Violations().empty());
}

TEST(SimHangUp, ReopeningAfterEveryHandleClosedGivesAReadSideAgain) {
    worlds::WorldSetup world = PrinterWorld({{Bytes("\x02"), 0}});
    // Hang-up after 0 ms: the read side is gone from the very write that starts the connection, so
    // the first read already fails.
    world.interfaces[0].printer->hangUpReadMs = 0;
    auto link = std::make_unique<Link>(std::move(world));
    ASSERT_TRUE(link->Send());
    EXPECT_FALSE(link->Read()) << "hung up with the write that started the connection";
    EXPECT_EQ(link->sim.SavedErrorCode(), worlds::kErrorPipeNotConnected);

    SimDevices& sim = link->sim;
    // Closing both handles ends the hung-up connection; the next open starts a new one.
    ASSERT_TRUE(sim.CloseHandle(link->read));
    ASSERT_TRUE(sim.CloseHandle(link->write));
    const Handle read = sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare,
                                        platform::kOpenExisting, platform::kFileFlagOverlapped);
    Overlapped ov{};
    ov.hEvent = link->event;
    std::vector<std::uint8_t> buffer(16, 0);
    std::uint32_t got = 0;
    EXPECT_FALSE(sim.ReadFile(read, buffer.data(), 16, &got, &ov));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorIoPending)
        << "a new connection has a read side again, waiting for its own first write";
    // Cancelling ends the new read, so nothing is left pending when the test ends.
    EXPECT_TRUE(sim.CancelIo(read));
}

TEST(SimOpens, WorldChosenOpensFailWithItsErrorAndCountNoOpen) {
    worlds::WorldSetup world = PrinterWorld();
    // Indices count open attempts from 0. The Link opens read (0) and then write (1), so the write
    // fails. The open below is attempt 2 and succeeds, while only successful opens add to opens:
    // 1, then 2.
    world.interfaces[0].printer->failingOpens = {1};
    world.interfaces[0].printer->openError = worlds::kErrorPipeBusy;
    Link link(std::move(world));
    EXPECT_NE(link.read, platform::kInvalidHandleValue);
    EXPECT_EQ(link.write, platform::kInvalidHandleValue);
    EXPECT_EQ(link.Log().opens, 1u);
    // Sending on the failed write handle is an invalid-handle failure, and it never reaches the
    // printer's log.
    EXPECT_FALSE(link.Send());
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorInvalidHandle);
    EXPECT_TRUE(link.Log().writes.empty()) << "a write on no handle never reaches the printer";

    const Handle third =
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0);
    EXPECT_NE(third, platform::kInvalidHandleValue) << "only the listed opens fail";
    EXPECT_EQ(link.Log().opens, 2u);
}

TEST(SimWrites, PrinterReceivesExactlyTheBytesAskedForNotTheRestOfTheBuffer) {
    Link link;
    // Exactly as large as the write, so a read past it is an overflow for ASan.
    auto exact = std::make_unique<std::uint8_t[]>(5);
    std::memcpy(exact.get(), "\n!x\n\n", 5);
    const char longer[] = "ABCDEF";
    std::uint32_t written = 0;

    EXPECT_TRUE(link.sim.WriteFile(link.write, exact.get(), 5, &written));
    EXPECT_EQ(written, 5u);
    // Only the 3 bytes asked for out of the 7-byte array are delivered, which the log shows as
    // ABC.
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
    // No replies; write index 1, the second write, fails with ERROR_DEVICE_NOT_CONNECTED.
    Link link(PrinterWorld({}, {1}, platform::kErrorDeviceNotConnected));
    std::uint32_t written = 99;

    EXPECT_TRUE(link.Send("first"));
    EXPECT_FALSE(link.sim.WriteFile(link.write, "second", 6, &written));
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorDeviceNotConnected);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(link.Send("third"));

    // The failed write is still logged, with its requested length and no bytes, between the two
    // that succeeded.
    const auto& writes = link.Log().writes;
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_FALSE(writes[1].succeeded);
    EXPECT_EQ(writes[1].requested, 6u);
    EXPECT_TRUE(writes[1].bytes.empty());
    EXPECT_EQ(writes[2].bytes, Bytes("third"));
}

worlds::WorldSetup HangingWriteWorld() {
    worlds::WorldSetup world = PrinterWorld({{Bytes("A"), 0}});
    // Write index 0, the first write of the run, hangs.
    world.interfaces[0].printer->hangingWrites = {0};
    return world;
}

TEST(SimWrites, HangingWriteIsCancelledByTheWatchdogOnceItsTimeIsUp) {
    Link link(HangingWriteWorld());
    std::uint32_t written = 99;
    // The watchdog is armed for 30000 ms. The hanging write ends when it fires, with
    // ERROR_OPERATION_ABORTED, and the clock reads 30000.
    link.sim.StartIoWatchdog(30000);
    EXPECT_FALSE(link.sim.WriteFile(link.write, "cmd", 3, &written));
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorOperationAborted);
    EXPECT_TRUE(link.sim.StopIoWatchdog()) << "the watchdog cancelled the write";
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(link.sim.NowMs(), 30000u);
    EXPECT_TRUE(link.sim.Violations().empty());
    ASSERT_EQ(link.Log().writes.size(), 1u);
    EXPECT_FALSE(link.Log().writes[0].succeeded);
    EXPECT_TRUE(link.Log().writes[0].bytes.empty());

    // Armed again for a write that does not hang; StopIoWatchdog then reports that it cancelled
    // nothing.
    link.sim.StartIoWatchdog(30000);
    EXPECT_TRUE(link.Send("next")) << "only the first write hangs";
    EXPECT_FALSE(link.sim.StopIoWatchdog());
}

TEST(SimWrites, HangingWriteWithoutAWatchdogNeverEnds) {
    Link link(HangingWriteWorld());
    std::uint32_t written = 99;
    // Nothing could ever end this write, so it fails at once without moving time and is counted as
    // a violation naming the call.
    EXPECT_FALSE(link.sim.WriteFile(link.write, "cmd", 3, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(link.sim.NowMs(), 0u);
    ASSERT_EQ(link.sim.Violations().size(), 1u);
    EXPECT_NE(link.sim.Violations()[0].find("WriteFile never ends"), std::string::npos);
}

TEST(SimWrites, ZeroByteWriteReadsNothingAndSucceeds) {
    Link link;
    link.LeaveMarkerError();
    // A zero-length allocation: touching even one byte of it is an overflow.
    auto empty = std::make_unique<std::uint8_t[]>(0);
    std::uint32_t written = 99;

    // WriteFile must not read the zero-length allocation, yet it succeeds, reports 0 written and
    // keeps the marker.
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
    // Expected saved error after the failed write.
    std::uint32_t error;
    // Whether the failure is also counted as a violation.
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

TEST(SimTeardown, PendingReadsAreDroppedWithoutTouchingReleasedBuffers) {
    auto released = std::make_unique<std::uint8_t[]>(256);
    {
        Link link(PrinterWorld({{Bytes("late"), 50}}));
        link.Send();
        // The reply is due at 50, so this read is left pending on a buffer the test owns.
        link.sim.ReadFile(link.read, released.get(), 256, &link.bytesRead, &link.ov);
        // The buffer is freed while its read is still pending.
        released.reset();
        // The Link goes out of scope without time advancing to 50, so the pending read is
        // discarded and never completed into freed memory.
        EXPECT_EQ(link.sim.PendingReadCount(), 1u);
    }  // an AddressSanitizer build fails here if the read were completed
}

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC reports an AddressSanitizer build through its predefined macro.
#define VELKARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when Clang reports the same through __has_feature.
#define VELKARO_ASAN 1
#endif
#endif

#ifdef VELKARO_ASAN
// The opposite of SimTeardown: sleeping to 100 passes the reply due at 50, whose completion writes
// into the freed buffer. An AddressSanitizer build must report that as heap-use-after-free.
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
