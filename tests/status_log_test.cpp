/*
 * Tests for the status log: how a device call's outcome becomes three lines (a blank one, the
 * call's name, and "  Result = " with the system text for the saved error code), where the list
 * box selection goes, and how a code's text is looked up. Each test builds a Bench, whose window
 * has the real list boxes, and drives the simulated devices directly, so a device call made just
 * before LogApiResult decides the code it reports.
 */
#include "statuslog/status_log.h"

#include <cctype>

#include "test_support.h"

namespace velkaro::testing {
namespace {

// A world whose one path cannot be opened, failing with `code`: the simplest way
// to leave a chosen code as the saved error code.
worlds::WorldSetup WorldFailingOpenWith(std::uint32_t code) {
    // The world's only interface, so the first open of "dead" is the one that fails.
    worlds::InterfaceSetup dead;
    dead.path = "dead";
    dead.openError = code;
    return WorldOf({dead});
}

TEST(StatusLog, ReportIsBlankLineNameAndResultWithLastLineSelected) {
    Bench bench(WorldFailingOpenWith(platform::kErrorFileNotFound));
    StatusLog log(bench.window, bench.devices);
    log.AppendStatus("before");

    // The failed open leaves kErrorFileNotFound as the saved code that LogApiResult then reads.
    bench.devices.CreateFileA("dead", 0, 0, platform::kOpenExisting, 0);
    log.LogApiResult("CreateFile, WriteHandle");

    EXPECT_EQ(bench.Status(),
              Concat({{"before"}, Report("CreateFile, WriteHandle", kTextFileNotFound)}));
    // "before", blank, name and result make four lines; the report selects the last, index 3.
    EXPECT_EQ(bench.Selected(), 3);
}

TEST(StatusLog, SecondReportIsSeparatedByItsBlankLineAndTakesTheSelection) {
    Bench bench(WorldFailingOpenWith(platform::kErrorFileNotFound));
    StatusLog log(bench.window, bench.devices);

    bench.devices.CreateFileA("dead", 0, 0, platform::kOpenExisting, 0);
    log.LogApiResult("CreateFile, ReadHandle");
    // Closing the null handle fails and leaves the invalid-handle code for the next report.
    bench.devices.CloseHandle(platform::kNullHandle);
    log.LogApiResult("CancelWriteIO");

    EXPECT_EQ(bench.Status(), Concat({Report("CreateFile, ReadHandle", kTextFileNotFound),
                                      Report("CancelWriteIO", kTextInvalidHandle)}));
    // Two three-line reports make six lines, so the last is index 5.
    EXPECT_EQ(bench.Selected(), 5);
}

TEST(StatusLog, AppendingLeavesTheSelectionWhereItWas) {
    Bench bench;
    StatusLog log(bench.window, bench.devices);
    // On an empty list there is no last line to select, so the selection stays -1.
    log.ScrollStatusToEnd();
    EXPECT_EQ(bench.Selected(), -1) << "an empty log selects nothing";

    log.AppendStatus("first");
    EXPECT_EQ(bench.Selected(), -1);
    log.ScrollStatusToEnd();
    log.AppendStatus("second");
    // ScrollStatusToEnd selected "first" at 0; appending "second" leaves it there.
    EXPECT_EQ(bench.Selected(), 0);
}

TEST(StatusLog, ReportsTheCodeOfTheCallJustBeforeNotOfTheLogsOwnMessageLookup) {
    // Looking up the first report's text is itself a device call; the second
    // report must still show the code its own call left.
    Bench bench(WorldFailingOpenWith(platform::kErrorAccessDenied));
    StatusLog log(bench.window, bench.devices);
    bench.devices.CreateFileA("dead", 0, 0, platform::kOpenExisting, 0);
    log.LogApiResult("first");
    log.LogApiResult("second");
    EXPECT_EQ(bench.Status().back(), "  Result = Access is denied.");
}

TEST(StatusLog, SelectionFollowsTheLogPastThe16BitLineCount) {
    // Totals on both sides of the signed and the unsigned 16-bit limits: a count
    // kept in either would select nothing, or the wrong line, past its limit.
    for (const int total : {32767, 32768, 40003, 65535, 65536, 65537}) {
        Bench bench;
        StatusLog log(bench.window, bench.devices);
        // The report adds three lines, so e.g. total 65536 gives 65533 appends plus 3, and the
        // selection must be 65535.
        for (int i = 0; i < total - 3; ++i) {
            log.AppendStatus("line");
        }
        bench.devices.CloseHandle(platform::kNullHandle);
        log.LogApiResult("ResetEvent");
        ASSERT_EQ(bench.Status().size(), static_cast<std::size_t>(total));
        EXPECT_EQ(bench.Selected(), total - 1) << total << " lines";
    }
}

struct ErrorTextCase {
    const char* what;
    std::uint32_t code;
    std::string expected;
};

class SystemErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(SystemErrorTextTest, ShowsTheMessageWithoutItsClosingLineBreak) {
    Bench bench;
    StatusLog log(bench.window, bench.devices);
    EXPECT_EQ(log.SystemErrorText(GetParam().code), GetParam().expected);
    // The streamed text is only evaluated when the expectation fails, so Violations() then holds
    // at least one entry.
    EXPECT_TRUE(bench.sim.Violations().empty())
        << "the message lookup must never ask for arguments: " << bench.sim.Violations()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SystemErrorTextTest,
    ::testing::Values(
        ErrorTextCase{"success", 0, "The operation completed successfully."},
        ErrorTextCase{"long real text", 995,
                      "The I/O operation has been aborted because of either a thread exit or an "
                      "application request."},
        ErrorTextCase{"inner line break and inserts stay as they are", 34,
                      "The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: "
                      "%3) into drive %1."},
        ErrorTextCase{"no text", worlds::kSimCodeNoText, ""},
        ErrorTextCase{"one byte", worlds::kSimCodeOneByte, ""},
        ErrorTextCase{"two bytes", worlds::kSimCodeTwoBytes, ""},
        ErrorTextCase{"three bytes", worlds::kSimCodeThreeBytes, "X"},
        ErrorTextCase{"longer than the buffer", worlds::kSimCodeTooLong, ""}),
    [](const auto& param_info) {
        // Test parameter names may hold only letters, digits and '_', so "long real text" becomes
        // "long_real_text".
        std::string name = param_info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(StatusLog, CodeWithoutTextLeavesTheResultLineEndingInItsBlank) {
    Bench bench(WorldFailingOpenWith(worlds::kSimCodeNoText));
    StatusLog log(bench.window, bench.devices);
    bench.devices.CreateFileA("dead", 0, 0, platform::kOpenExisting, 0);
    log.LogApiResult("CreateFile, ReadHandle");
    // With no text for the code, nothing follows the blank after "=".
    EXPECT_EQ(bench.Status().back(), "  Result = ");
}

}  // namespace
}  // namespace velkaro::testing
