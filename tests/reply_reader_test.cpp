#include "printerlink/reply_reader.h"

#include <algorithm>

#include "test_support.h"

namespace velkaro::testing {
namespace {

// The lines of one attempt, by outcome. After a successful write the saved code
// is 0; a pending read leaves 997, which the calls that succeed after it keep.
Lines Pending() {
    return Concat({Report("ReadFile", kTextIoPending),
                   {"waiting for ReadFile"},
                   Report("WaitForSingleObject", kTextIoPending)});
}

Lines Completed(int count, int reportId) {
    return Concat({{"ReadFile completed successfully."},
                   Report("GetOverlappedResult", kTextIoPending),
                   {" Bytes Read in GetOverlappedResult: " + std::to_string(count),
                    " Report ID: " + std::to_string(reportId)},
                   Report("ResetEvent", kTextIoPending)});
}

Lines TimedOut() {
    return Concat({Pending(),
                   {"************ReadFile timeout*************", " Report ID: 0"},
                   Report("ResetEvent", kTextIoPending)});
}

Lines Immediate(int reportId) {
    return Concat({{"Read completed immediately"},
                   Report("ReadFile", kTextSuccess),
                   {" Report ID: " + std::to_string(reportId)},
                   Report("ResetEvent", kTextSuccess)});
}

// Serves one printer up to its reply: open, prime, the command; then reads.
struct ReplyRun {
    explicit ReplyRun(std::vector<worlds::ReplySetup> replies, worlds::WorldSetup world = {})
        : bench([&] {
              world.interfaces = {PrinterInterface("a", std::move(replies))};
              return world;
          }()) {
        bench.OpenAndPrime(PrinterPath("a"));
        bench.writer.SendFramedCommand(BuildPnpOptionCommand());
        bench.window.ListClear(kStatusList);
        bench.reader.ReadPrinterReply();
    }

    const sim::PrinterLog& Printer() const { return bench.sim.Printers().at(0); }

    LinkBench bench;
};

struct ReplyCase {
    const char* what;
    std::vector<worlds::ReplySetup> replies;
    Lines expected;
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, LogsTheOutcomeOfEveryAttempt) {
    ReplyRun run(GetParam().replies);
    EXPECT_EQ(run.bench.Status(), GetParam().expected);
    EXPECT_EQ(run.bench.Selected(), static_cast<int>(run.bench.Status().size()) - 1)
        << "an attempt ends with its last report selected";
    EXPECT_EQ(run.bench.sim.PendingReadCount(), 0u)
        << "no read may outlive the attempt that owns its buffer";
    EXPECT_TRUE(run.bench.sim.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"silent_printer_times_out_once", {}, TimedOut()},
        ReplyCase{"forty_bytes_within_the_pause",
                  {{Filled(40, 0x02), 50}},
                  Concat({Pending(), Completed(40, 2)})},
        ReplyCase{"forty_bytes_within_the_wait",
                  {{Filled(40, 0x02), 300}},
                  Concat({Pending(), Completed(40, 2)})},
        ReplyCase{"full_read_is_read_again",
                  {{Filled(256, 0x10), 50}, {Filled(40, 0x02), 120}},
                  Concat({Pending(), Completed(256, 16), Pending(), Completed(40, 2)})},
        ReplyCase{"next_attempt_gets_a_fresh_zeroed_buffer",
                  {{Filled(256, 0x10), 50}},
                  Concat({Pending(), Completed(256, 16), TimedOut()})},
        ReplyCase{"two_hundred_fifty_five_bytes_are_not_read_again",
                  {{Filled(255, 0x07), 50}},
                  Concat({Pending(), Completed(255, 7)})},
        ReplyCase{
            "immediate_full_read_is_not_read_again", {{Filled(256, 0x33), 0}}, Immediate(0x33)},
        ReplyCase{"empty_completion", {{{}, 50}}, Concat({Pending(), Completed(0, 0)})},
        ReplyCase{
            "first_byte_255", {{Filled(3, 0xFF), 50}}, Concat({Pending(), Completed(3, 255)})},
        ReplyCase{"reply_after_the_wait_is_too_late", {{Filled(40, 0x02), 800}}, TimedOut()},
        // The pause and the wait end 700 ms after the read started.
        ReplyCase{"reply_as_the_wait_ends_is_in_time",
                  {{Filled(40, 0x02), 700}},
                  Concat({Pending(), Completed(40, 2)})},
        ReplyCase{"reply_a_millisecond_after_the_wait_is_too_late",
                  {{Filled(40, 0x02), 701}},
                  TimedOut()},
        // The 257th byte is already waiting when the second read starts, which
        // completes at once; a success leaves the pending read's code in place.
        ReplyCase{"two_hundred_fifty_seven_bytes_take_a_second_read",
                  {{Filled(257, 0x10), 50}},
                  Concat({Pending(),
                          Completed(256, 16),
                          {"Read completed immediately"},
                          Report("ReadFile", kTextIoPending),
                          {" Report ID: 65"},
                          Report("ResetEvent", kTextIoPending)})}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ReplyReader, WaitsAHundredMillisecondsThenAtMostSixHundredOnTheReadEvent) {
    using ::testing::_;
    LinkBench bench(WorldOf({PrinterInterface("a")}));
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(BuildPnpOptionCommand());
    {
        ::testing::InSequence order;
        EXPECT_CALL(bench.devices, ReadFile(bench.channel.ReadHandle(), _, 256u, _, _));
        EXPECT_CALL(bench.devices, Sleep(100u));
        EXPECT_CALL(bench.devices, WaitForSingleObject(bench.channel.ReadEvent(), 600u));
    }
    bench.reader.ReadPrinterReply();
}

TEST(ReplyReader, LateReplyNeverLandsInAReleasedBuffer) {
    // Under AddressSanitizer a reply written into the attempt's buffer after the
    // attempt ended is a use after free; the read must have been ended first.
    ReplyRun run({{Filled(40, 0x02), 800}});
    run.bench.devices.Sleep(5000);

    ASSERT_EQ(run.Printer().reads.size(), 1u);
    EXPECT_EQ(run.Printer().reads[0].end, sim::ReadEnd::Cancelled);
    EXPECT_EQ(run.bench.sim.PendingReadCount(), 0u);
    EXPECT_TRUE(run.bench.sim.Violations().empty());
}

TEST(ReplyReader, RefusedCancelNeitherWaitsForEverNorReleasesTheBuffer) {
    // Waiting for a read the system would not cancel could never end (the
    // simulation reports such a wait); the buffer is kept, and a reply that still
    // arrives lands in live memory (AddressSanitizer would see it otherwise).
    worlds::WorldSetup world;
    world.failingCancels = {{0, platform::kErrorGenFailure}};
    ReplyRun run({{Filled(40, 0x02), 800}}, world);

    EXPECT_EQ(run.bench.Status(), TimedOut());
    const auto& calls = run.bench.sim.Calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const sim::CallRecord& call) {
        return call.name == "GetOverlappedResult";
    })) << "nothing waits for a read the system would not cancel";
    EXPECT_EQ(run.bench.sim.PendingReadCount(), 1u);
    run.bench.devices.Sleep(5000);
    ASSERT_EQ(run.Printer().reads.size(), 1u);
    EXPECT_EQ(run.Printer().reads[0].end, sim::ReadEnd::Completed);
    EXPECT_TRUE(run.bench.sim.Violations().empty());
}

TEST(ReplyReader, CancelledReadThatDoesNotEndInTimeKeepsItsBufferAndTheRunGoesOn) {
    // A driver that takes the cancel but ends the read only later, or never: the
    // reader waits a while for the read's end and no longer. A read that ended
    // within that while frees its buffer; one that did not keeps it, and a reply
    // that lands there later finds live memory (AddressSanitizer would see it
    // otherwise).
    struct Case {
        const char* name;
        std::uint32_t replyMs;  // after the read started
        std::uint64_t endOfWaitMs;
        sim::ReadEnd end;
        std::size_t pending;
    };
    // The reply wait times out at 700 ms; the wait for the read's end lasts until
    // the read ends or 5000 ms more have passed.
    const Case cases[] = {
        {"ends_within_the_wait", 700 + 4000, 700 + 4000, sim::ReadEnd::Completed, 0},
        {"ends_after_the_wait", 700 + 6000, 700 + 5000, sim::ReadEnd::StillPending, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        worlds::WorldSetup world;
        world.interfaces = {PrinterInterface("a", {{Filled(40, 0x02), c.replyMs}})};
        LinkBench bench(world);
        bench.OpenAndPrime(PrinterPath("a"));
        bench.writer.SendFramedCommand(BuildPnpOptionCommand());
        bench.window.ListClear(kStatusList);
        // The cancel is taken but ends nothing.
        EXPECT_CALL(bench.devices, CancelIo(bench.channel.ReadHandle()))
            .WillOnce(::testing::Return(true));
        EXPECT_CALL(bench.devices, WaitForSingleObject(bench.channel.ReadEvent(), 600u));
        EXPECT_CALL(bench.devices, WaitForSingleObject(bench.channel.ReadEvent(), 5000u));
        bench.reader.ReadPrinterReply();

        EXPECT_EQ(bench.Status(), TimedOut()) << "the cancel adds no line";
        EXPECT_EQ(bench.sim.NowMs(), c.endOfWaitMs);
        ASSERT_EQ(bench.sim.Printers().at(0).reads.size(), 1u);
        EXPECT_EQ(bench.sim.Printers().at(0).reads[0].end, c.end);
        EXPECT_EQ(bench.sim.PendingReadCount(), c.pending);
        bench.devices.Sleep(5000);
        EXPECT_EQ(bench.sim.Printers().at(0).reads[0].end, sim::ReadEnd::Completed);
        EXPECT_TRUE(bench.sim.Violations().empty());
    }
}

TEST(ReplyReader, ReadsNothingWhileAnEarlierReadHasNotEnded) {
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a", {{Filled(40, 0x02), 0}})};
    LinkBench bench(world);
    bench.OpenAndPrime(PrinterPath("a"));
    bench.channel.MarkReadUnfinished();
    EXPECT_CALL(bench.devices, ReadFile).Times(0);
    bench.reader.ReadPrinterReply();
    EXPECT_EQ(bench.Status(),
              Lines{"An earlier read on this printer has not ended; no reply is read"});
}

TEST(ReplyReader, StopsAfterAMebibyteFromOnePrinter) {
    // Every reply a full read, each due 150 ms after the one before, so within the
    // wait of the attempt after: without a bound the reader would read for as long
    // as the printer sends.
    std::vector<worlds::ReplySetup> replies(kReplyLimitBytes / kReplyReadSize + 1,
                                            worlds::ReplySetup{Filled(256, 0x07), 150});
    ReplyRun run(std::move(replies));

    EXPECT_EQ(run.Printer().reads.size(), kReplyLimitBytes / kReplyReadSize);
    const Lines status = run.bench.Status();
    ASSERT_GE(status.size(), 4u);
    EXPECT_EQ(Lines(status.end() - 4, status.end()),
              Concat({Report("ResetEvent", kTextIoPending),
                      {"Reading stopped: the printer sent 1048576 bytes, more than any reply"}}));
    EXPECT_EQ(run.bench.sim.PendingReadCount(), 0u);
}

TEST(ReplyReader, PendingReadIsToldFromAFailedOneBeforeItsCodeIsLookedUp) {
    // Without a text for ERROR_IO_PENDING the lookup of the "ReadFile" report
    // fails and leaves its own code (ERROR_MR_MID_NOT_FOUND), which the calls that
    // succeed after it keep. The read is pending all the same.
    sim::SimOptions options;
    options.texts.erase(platform::kErrorIoPending);
    worlds::WorldSetup world;
    world.interfaces = {PrinterInterface("a", {{Filled(40, 0x02), 50}})};
    LinkBench bench(world, options);
    bench.OpenAndPrime(PrinterPath("a"));
    bench.writer.SendFramedCommand(BuildPnpOptionCommand());
    bench.window.ListClear(kStatusList);
    bench.reader.ReadPrinterReply();

    const std::string noText =
        "The system cannot find message text for message number 0x%1 in the message file for "
        "%2.";
    EXPECT_EQ(bench.Status(), Concat({Report("ReadFile", ""),
                                      {"waiting for ReadFile"},
                                      Report("WaitForSingleObject", noText),
                                      {"ReadFile completed successfully."},
                                      Report("GetOverlappedResult", noText),
                                      {" Bytes Read in GetOverlappedResult: 40", " Report ID: 2"},
                                      Report("ResetEvent", noText)}));
}

TEST(ReplyReader, WaitOnAMissingEventIsAnUndefinedError) {
    worlds::WorldSetup world;
    world.createEventFailures = 1;
    ReplyRun run({}, world);
    ASSERT_EQ(run.bench.channel.ReadEvent(), platform::kNullHandle);

    EXPECT_EQ(run.bench.Status(), Concat({Report("ReadFile", kTextIoPending),
                                          {"waiting for ReadFile"},
                                          Report("WaitForSingleObject", kTextInvalidHandle),
                                          {"Readfile undefined error", " Report ID: 0"},
                                          Report("ResetEvent", kTextInvalidHandle)}));
    EXPECT_EQ(run.bench.sim.PendingReadCount(), 0u);
}

TEST(ReplyReader, ReadThatFailsAtOnceIsReportedAsAnErrorWithoutWaiting) {
    // The event is still signalled from its creation, so treating this read as
    // pending would report a successful completion of a read that never started.
    worlds::InterfaceSetup gone;
    gone.path = PrinterPath("gone");
    LinkBench bench(WorldOf({gone}));
    bench.OpenAndPrime(gone.path);
    EXPECT_CALL(bench.devices, Sleep).Times(0);
    EXPECT_CALL(bench.devices, WaitForSingleObject).Times(0);
    bench.reader.ReadPrinterReply();

    EXPECT_EQ(bench.Status(), Concat({Report("ReadFile", kTextInvalidHandle),
                                      {"Error in ReadFile", " Report ID: 0"},
                                      Report("ResetEvent", kTextInvalidHandle)}));
    EXPECT_FALSE(bench.sim.IsSignalled(bench.channel.ReadEvent()));
}

}  // namespace
}  // namespace velkaro::testing
