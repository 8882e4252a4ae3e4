#include "app/run_record.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/sim/sim_host.h"
#include "test_support.h"

namespace velkaro::testing {
namespace {

// A file whose writes and flushes can be held, as those of a log on a share that
// stopped answering are, while another thread acts.
class HeldFile final : public platform::OutputFile {
  public:
    explicit HeldFile(std::string& bytes) : bytes_(bytes) {}
    // The next write or flush (as chosen) waits until Release; Reached tells when
    // it waits.
    void HoldNext(bool flush) { holdFlush_ = flush, holding_ = true; }
    std::future<void> Reached() { return reached_.get_future(); }
    void Release() { release_.set_value(); }

    bool Write(std::string_view bytes) override {
        if (holding_ && !holdFlush_) {
            Hold();
        }
        bytes_ += bytes;
        return true;
    }
    bool Flush() override {
        if (holding_ && holdFlush_) {
            Hold();
        }
        bytes_ += "<flush>";
        return true;
    }

  private:
    void Hold() {
        holding_ = false;
        reached_.set_value();
        release_.get_future().wait();
    }

    std::string& bytes_;
    std::atomic<bool> holding_{false};
    bool holdFlush_ = false;
    std::promise<void> reached_;
    std::promise<void> release_;
};

// A host whose file open runs `duringOpen` before it returns the file.
class OpeningHost final : public platform::HostServices {
  public:
    std::string ProgramVersion() const override { return "1.0.0"; }
    platform::LocalDateTime LocalNow() const override { return {2026, 1, 15, 9, 30, 0, 60}; }
    std::string ComputerName() const override { return "PC0001"; }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(std::string_view,
                                                           platform::FileOpenFailure&) override {
        if (duringOpen) {
            duringOpen();
        }
        auto file = std::make_unique<HeldFile>(bytes);
        held = file.get();
        return file;
    }
    std::uint64_t NowMs() override { return 0; }
    void StartTimeLimit(std::uint32_t, platform::Ending) override {}
    platform::RunLockAttempt TakeRunLock(std::uint32_t) override { return {}; }

    std::function<void()> duringOpen;
    std::string bytes;
    HeldFile* held = nullptr;
};

constexpr std::string_view kHeaderLine =
    "Velkaro 1.0.0, run at 2026-01-15T09:30:00+01:00 on PC0001";
constexpr std::string_view kLimitLine = "Run stopped: the time limit of 10 minutes has passed";

TEST(RunRecord, TimesAreWrittenInIso8601WithTheirOffset) {
    struct Case {
        platform::LocalDateTime time;
        const char* expected;
    };
    const Case cases[] = {
        {{2026, 1, 15, 9, 30, 5, 60}, "2026-01-15T09:30:05+01:00"},
        {{2026, 12, 31, 23, 59, 59, 0}, "2026-12-31T23:59:59+00:00"},
        {{2026, 7, 4, 0, 0, 0, -210}, "2026-07-04T00:00:00-03:30"},
        {{2026, 3, 1, 12, 0, 0, 345}, "2026-03-01T12:00:00+05:45"},
        {{999, 1, 1, 0, 0, 0, -720}, "0999-01-01T00:00:00-12:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIso8601(c.time), c.expected);
    }
}

TEST(RunRecord, EveryLineOfATextIsMarkedAndNothingIsWrittenWithoutAFile) {
    sim::SimHost host;
    RunRecord closed;
    closed.Add(kRecordStatusLogMark, "lost");
    closed.Finish(ExitCode::AllSent);
    EXPECT_FALSE(closed.IsOpen());

    RunRecord record;
    const platform::FileOpenFailure failure = record.Create(host, "run.log");
    ASSERT_EQ(failure.systemError, 0u);
    ASSERT_EQ(failure.refusal, platform::FileRefusal::None);
    record.Add(kRecordStatusLogMark, "");
    record.Add(kRecordStatusLogMark, "one\r\ntwo\nthree\rfour");
    record.Finish(ExitCode::NoPrinter);
    ASSERT_EQ(host.Files().size(), 1u);
    EXPECT_EQ(host.Files()[0].name, "run.log");
    EXPECT_EQ(host.Files()[0].bytes, kBom + kHeader +
                                         "\r\nstatus log: \r\nstatus log: one\r\nstatus log: "
                                         "two\r\nstatus log: three\r\nstatus log: four\r\n"
                                         "exit code 1: no printer was found\r\n");
    EXPECT_EQ(host.Files()[0].flushes, 1) << "put on the disk once the run is over";
}

TEST(RunRecord, AnOutcomeLineShowsTheValueSafelyOnOneLine) {
    struct Case {
        SettingAnswer answer;
        const char* line;
    };
    using Kind = SettingAnswer::Kind;
    const Case cases[] = {
        {{Kind::NotAsked, ""}, "Printer  3: not asked"},
        {{Kind::NoAnswer, ""}, "Printer  3: no answer"},
        {{Kind::Value, "zpl"}, "Printer  3: holds zpl"},
        // Only the whole value is zpl.
        {{Kind::Value, "zpl2"}, "Printer  3: holds \"zpl2\""},
        {{Kind::Value, std::string("zpl\0", 4)}, "Printer  3: holds \"zpl<00>\""},
        // Escaped as in the status log: a quote, a byte outside ASCII, and a line
        // end that would otherwise start a line of its own.
        {{Kind::Value, "a\"b"}, "Printer  3: holds \"a<22>b\""},
        {{Kind::Value, "\xFF"}, "Printer  3: holds \"<FF>\""},
        {{Kind::Value, "z\r\nexit code 0"}, "Printer  3: holds \"z<0D><0A>exit code 0\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(PrinterOutcome(3, c.answer), c.line);
        sim::SimHost host;
        RunRecord record;
        record.Create(host, "run.log");
        record.Add(kRecordOutcomeMark, PrinterOutcome(3, c.answer));
        ASSERT_EQ(host.Files().size(), 1u);
        EXPECT_EQ(host.Files()[0].bytes,
                  kBom + kHeader + "\r\n" + std::string(kRecordOutcomeMark) + c.line + "\r\n");
    }
}

TEST(RunRecord, AStopLineIsTheLastAndNothingIsWrittenAfterIt) {
    sim::SimHost host;
    RunRecord record;
    const OutcomeClaim unwritten = record.Stop("stopped", ExitCode::TimeLimit);
    EXPECT_TRUE(unwritten.own) << "a run without a file still has one outcome";
    EXPECT_EQ(unwritten.code, ExitCode::TimeLimit);

    RunRecord open;
    open.Create(host, "run.log");
    open.Add(kRecordStatusLogMark, "one");
    EXPECT_TRUE(open.Stop("stopped", ExitCode::TimeLimit).own);
    open.Add(kRecordStatusLogMark, "two");
    open.AddLine("three");
    const OutcomeClaim late = open.Finish(ExitCode::AllSent);
    EXPECT_FALSE(late.own);
    EXPECT_EQ(late.code, ExitCode::TimeLimit) << "the end takes the code of the claim";
    ASSERT_EQ(host.Files().size(), 1u);
    EXPECT_EQ(host.Files()[0].bytes, kBom + kHeader + "\r\nstatus log: one\r\nstopped\r\n");
    EXPECT_EQ(host.Files()[0].flushes, 1);

    RunRecord stopping;
    stopping.Create(host, "stop.log");
    EXPECT_TRUE(stopping.StopWith(ExitCode::UnexpectedStop).own);
    stopping.Finish(ExitCode::AllSent);
    EXPECT_EQ(host.Files()[1].bytes,
              kBom + kHeader + "\r\nexit code 6: the program stopped unexpectedly\r\n");
}

TEST(RunRecord, TheFirstClaimOnTheOutcomeGivesTheCodeAndTheLastLineWhoeverComesSecond) {
    // The run's end, its time limit and an unexpected stop, in every order: the
    // first one's code is every claimant's answer, and its line the file's last.
    enum class By { End, Limit, Stop };
    const auto claimBy = [](RunRecord& record, By by) {
        switch (by) {
            case By::End:
                return record.Finish(ExitCode::NoPrinter);
            case By::Limit:
                return record.Stop(kLimitLine, ExitCode::TimeLimit);
            case By::Stop:
                return record.StopWith(ExitCode::UnexpectedStop);
        }
        return OutcomeClaim{};
    };
    struct Case {
        By first;
        By second;
        ExitCode code;
        std::string_view lastLine;
    };
    const Case cases[] = {
        {By::End, By::Limit, ExitCode::NoPrinter, "exit code 1: no printer was found"},
        {By::End, By::Stop, ExitCode::NoPrinter, "exit code 1: no printer was found"},
        {By::Limit, By::End, ExitCode::TimeLimit, kLimitLine},
        {By::Limit, By::Stop, ExitCode::TimeLimit, kLimitLine},
        {By::Stop, By::End, ExitCode::UnexpectedStop,
         "exit code 6: the program stopped unexpectedly"},
        {By::Stop, By::Limit, ExitCode::UnexpectedStop,
         "exit code 6: the program stopped unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lastLine) + " " + std::to_string(static_cast<int>(c.second)));
        sim::SimHost host;
        RunRecord record;
        record.Create(host, "run.log");
        const OutcomeClaim first = claimBy(record, c.first);
        record.Add(kRecordStatusLogMark, "after the claim");
        const OutcomeClaim second = claimBy(record, c.second);
        EXPECT_TRUE(first.own);
        EXPECT_FALSE(second.own);
        EXPECT_EQ(first.code, c.code);
        EXPECT_EQ(second.code, c.code);
        EXPECT_EQ(host.Files()[0].bytes,
                  kBom + kHeader + "\r\n" + std::string(c.lastLine) + "\r\n");
        EXPECT_EQ(host.Files()[0].flushes, 1);
        // The claim that lost finds the line written and does not wait for it.
        record.AwaitLastLine(std::chrono::hours(1));
    }
}

TEST(RunRecord, ALimitThatComesWhileTheEndIsPutOnTheDiskTakesTheEndsCode) {
    // The end claimed first and is held in its flush, as on a share that stopped
    // answering: the limit's claim is not its own, it gets the end's code, waits
    // for the end's line, and writes nothing.
    OpeningHost host;
    RunRecord record;
    record.Create(host, "run.log");
    host.held->HoldNext(true);
    std::future<void> inFlush = host.held->Reached();
    std::thread end([&record] { record.Finish(ExitCode::AllSent); });
    inFlush.wait();
    const platform::Ending limit = record.EndingWith(ExitCode::TimeLimit, std::string(kLimitLine));
    const platform::EndClaim claim = limit.claim();
    EXPECT_FALSE(claim.own);
    EXPECT_EQ(claim.exitCode, 0u);
    std::thread words([&limit] { limit.lastWords(false); });
    host.held->Release();
    words.join();
    end.join();
    EXPECT_EQ(host.bytes, "\xEF\xBB\xBF" + std::string(kHeaderLine) +
                              "\r\nexit code 0: every printer found was opened and was sent the "
                              "whole command\r\n<flush>");
}

TEST(RunRecord, ALimitThatComesWhileALineIsWrittenWritesItsLineAfterItAndNothingFollows) {
    // The run's thread is held in the middle of a line: the limit claims at once,
    // and its line follows the one being written; the run's later lines and its
    // end write nothing, and the end gets the limit's code.
    OpeningHost host;
    RunRecord record;
    record.Create(host, "run.log");
    host.held->HoldNext(false);
    std::future<void> inWrite = host.held->Reached();
    std::thread run([&record] { record.AddLine("a line on a slow share"); });
    inWrite.wait();
    const platform::Ending limit = record.EndingWith(ExitCode::TimeLimit, std::string(kLimitLine));
    const platform::EndClaim claim = limit.claim();
    EXPECT_TRUE(claim.own);
    EXPECT_EQ(claim.exitCode, 5u);
    std::thread words([&limit] { limit.lastWords(true); });
    host.held->Release();
    words.join();
    run.join();
    record.AddLine("later");
    const OutcomeClaim end = record.Finish(ExitCode::AllSent);
    EXPECT_FALSE(end.own);
    EXPECT_EQ(end.code, ExitCode::TimeLimit);
    EXPECT_EQ(host.bytes, "\xEF\xBB\xBF" + std::string(kHeaderLine) +
                              "\r\na line on a slow share\r\n" + std::string(kLimitLine) +
                              "\r\n<flush>");
}

TEST(RunRecord, ALimitThatComesWhileTheFileIsOpenedLeavesItsLineInTheFileNotAnEmptyFile) {
    OpeningHost host;
    RunRecord record;
    const platform::Ending limit = record.EndingWith(ExitCode::TimeLimit, std::string(kLimitLine));
    std::thread words;
    std::atomic<bool> written{false};
    host.duringOpen = [&] {
        // The limit's thread claims and says its words while the open is under way;
        // the open ends only once the claim is made.
        words = std::thread([&] {
            const platform::EndClaim claim = limit.claim();
            EXPECT_TRUE(claim.own);
            limit.lastWords(claim.own);
            written = true;
        });
        while (!record.Claimed()) {
            std::this_thread::yield();
        }
    };
    record.Create(host, "run.log");
    words.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(host.bytes, "\xEF\xBB\xBF" + std::string(kHeaderLine) + "\r\n" +
                              std::string(kLimitLine) + "\r\n<flush>");
    // Claimed before the open: nothing is opened at all.
    OpeningHost later;
    RunRecord claimed;
    claimed.Stop(kLimitLine, ExitCode::TimeLimit);
    claimed.Create(later, "run.log");
    EXPECT_FALSE(claimed.IsOpen());
    EXPECT_EQ(later.held, nullptr);
}

}  // namespace
}  // namespace velkaro::testing
