#include "app/run_record.h"

#include "platform/sim/sim_host.h"
#include "test_support.h"

namespace velkaro::testing {
namespace {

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
    EXPECT_FALSE(record.Stop("stopped")) << "no file to write it to";

    RunRecord open;
    open.Create(host, "run.log");
    open.Add(kRecordStatusLogMark, "one");
    EXPECT_TRUE(open.Stop("stopped"));
    open.Add(kRecordStatusLogMark, "two");
    open.AddLine("three");
    open.Finish(ExitCode::AllSent);
    ASSERT_EQ(host.Files().size(), 1u);
    EXPECT_EQ(host.Files()[0].bytes, kBom + kHeader + "\r\nstatus log: one\r\nstopped\r\n");
    EXPECT_EQ(host.Files()[0].flushes, 1);

    RunRecord stopping;
    stopping.Create(host, "stop.log");
    EXPECT_TRUE(stopping.StopWith(ExitCode::UnexpectedStop));
    stopping.Finish(ExitCode::AllSent);
    EXPECT_EQ(host.Files()[1].bytes,
              kBom + kHeader + "\r\nexit code 6: the program stopped unexpectedly\r\n");
}

}  // namespace
}  // namespace velkaro::testing
