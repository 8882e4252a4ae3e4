/*
 * Tests USB printer discovery against a simulated device world: each test describes interfaces and
 * their detail behaviour, and `DiscoveryRun` runs `FindUsbPrinters` once. The test then checks the
 * status lines written, the stored path table and, through the mock, which device calls were made.
 * Each interface writes an eight-line block to the status log, with the flags at offset 2, the
 * reported detail size at 4, the size field at 5 and the indented path at 7. Call expectations
 * must be set before `StatusLog` and `UsbDiscovery` are built, because discovery runs inside the
 * `DiscoveryRun` constructor.
 */
#include "discovery/usb_discovery.h"

#include <functional>

#include "test_support.h"

namespace velkaro::testing {
namespace {

using ::testing::_;
using ::testing::AnyNumber;

// Builds an interface setup with the given path and flags; the default flags of 1 log as "1",
// which most expected blocks assume.
worlds::InterfaceSetup Interface(std::string path, std::uint32_t flags = 1) {
    worlds::InterfaceSetup device;
    device.path = std::move(path);
    device.flags = flags;
    return device;
}

// Holds one finished discovery run: the world is built, the run happens in the constructor, and
// tests only read the results afterwards.
struct DiscoveryRun {
    // `expect` states the device calls a test watches, before discovery runs.
    explicit DiscoveryRun(worlds::WorldSetup world,
                          const std::function<void(MockDevices&)>& expect = {})
        : bench(std::move(world)) {
        // Expectations are installed before the log and discovery objects exist, so every device
        // call they make, including any made during construction, is checked against them.
        if (expect) {
            expect(bench.devices);
        }
        // Both objects keep references into `bench`; declaring `bench` first means it is destroyed
        // after them.
        log = std::make_unique<StatusLog>(bench.window, bench.devices);
        discovery = std::make_unique<UsbDiscovery>(bench.devices, *log);
        // Discovery runs exactly once per `DiscoveryRun`; the tests never call it again.
        discovery->FindUsbPrinters();
    }

    // Reads the stored paths up to the first empty slot. Matches fill the table from the front, so
    // this gives exactly the stored matches in order.
    std::vector<std::string> Stored() const {
        std::vector<std::string> out;
        for (const auto& path : discovery->DevicePaths()) {
            // An empty entry marks the end of the stored paths, so nothing after it is read.
            if (path.empty()) break;
            out.push_back(path);
        }
        return out;
    }

    Bench bench;
    std::unique_ptr<StatusLog> log;
    std::unique_ptr<UsbDiscovery> discovery;
};

// A look through `PresentPrinterPaths` reports printers without logging and without rewriting the
// table. The interface whose fetch writes no path is left out of both the look and the table.
TEST(Discovery, ALookFindsThePresentPrintersWithoutStatusLinesAndLeavesTheTableAlone) {
    const std::string mouse = OtherDevicePath("m1");
    const std::string printerA = PrinterPath("A1");
    const std::string printerB = PrinterPath("B2");
    worlds::InterfaceSetup noPath = Interface(PrinterPath("C3"));
    noPath.detail = worlds::DetailBehaviour::FetchWritesNoPath;
    DiscoveryRun run(WorldOf({Interface(mouse), Interface(printerA), noPath, Interface(printerB)}));
    const Lines status = run.bench.Status();

    // The look runs after `FindUsbPrinters` has already logged its blocks and filled the table, so
    // any change it made would show against `status` and `Stored`.
    const std::vector<std::string> present = run.discovery->PresentPrinterPaths();
    EXPECT_EQ(present, (Lines{printerA, printerB}));
    EXPECT_EQ(run.bench.Status(), status) << "a look adds no status line";
    EXPECT_EQ(run.Stored(), (Lines{printerA, printerB}));
    EXPECT_TRUE(run.bench.sim.Violations().empty());
}

TEST(Discovery, ALookOnABusThatCannotBeListedFindsNothing) {
    worlds::WorldSetup world = WorldOf({Interface(PrinterPath("A1"))});
    // A nonzero listing error makes the device set fail, so neither the earlier run nor the look
    // sees the one printer.
    world.classDevsError = 5;
    DiscoveryRun run(std::move(world));
    EXPECT_TRUE(run.discovery->PresentPrinterPaths().empty());
    EXPECT_TRUE(run.bench.Status().empty());
}

TEST(Discovery, LogsEightLinesPerInterfaceAndStoresOnlyMatchesContiguously) {
    const std::string mouse = OtherDevicePath("m1");
    const std::string printerA = PrinterPath("A1");
    // The hub path holds no "0a5f", so with flags 0 it is logged like any interface but not
    // stored.
    const std::string hub = "\\\\?\\usb#root_hub30#4&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string printerB = PrinterPath("B2");
    DiscoveryRun run(WorldOf(
        {Interface(mouse), Interface(printerA), Interface(hub, 0), Interface(printerB, 31)}));

    // One block per interface in enumeration order, whether it matches or not; flags 31 appear as
    // "1F".
    EXPECT_EQ(run.bench.Status(),
              Concat({InterfaceLines(0, "1", DetailSize(mouse), mouse),
                      InterfaceLines(1, "1", DetailSize(printerA), printerA),
                      InterfaceLines(2, "0", DetailSize(hub), hub),
                      InterfaceLines(3, "1F", DetailSize(printerB), printerB)}));
    EXPECT_EQ(run.Stored(), (Lines{printerA, printerB}));
    // Slot 2 stays empty even though the hub was the third interface, because only matches take
    // slots and they are packed from slot 0.
    EXPECT_TRUE(run.discovery->DevicePaths()[2].empty());
    EXPECT_EQ(run.bench.Selected(), -1) << "discovery never moves the selection";
}

TEST(Discovery, AsksForPresentUsbDeviceInterfacesAndAlwaysDestroysTheSet) {
    DiscoveryRun run(worlds::WorldSetup{}, [](MockDevices& devices) {
        ::testing::InSequence order;
        // `InSequence` requires the set to be opened with both the present and device-interface
        // flags before it is destroyed, even when the world has no interfaces.
        EXPECT_CALL(devices, SetupDiGetClassDevsA(
                                 _, platform::kDigcfPresent | platform::kDigcfDeviceInterface));
        EXPECT_CALL(devices, SetupDiDestroyDeviceInfoList(_));
    });
    EXPECT_TRUE(run.bench.Status().empty());
    EXPECT_TRUE(run.Stored().empty());
}

TEST(Discovery, FailedDeviceSetEnumeratesNothingAndIsStillDestroyed) {
    // The aggregate fills the interfaces, the listing error and a zero third field; the error
    // makes the set handle invalid.
    worlds::WorldSetup world{{Interface(PrinterPath("A1"))}, platform::kErrorInvalidParameter, 0};
    DiscoveryRun run(world, [](MockDevices& devices) {
        // The invalid handle is still passed to destroy, so cleanup does not depend on the set
        // having opened.
        EXPECT_CALL(devices, SetupDiDestroyDeviceInfoList(platform::kInvalidHandleValue));
    });
    EXPECT_TRUE(run.bench.Status().empty());
    EXPECT_TRUE(run.Stored().empty());
}

struct MatchCase {
    const char* what;
    std::string path;
    bool stored;
};

class VendorMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(VendorMatchTest, StoresPathsThatHoldTheLowerCaseVendorIdAnywhere) {
    DiscoveryRun run(WorldOf({Interface(GetParam().path)}));
    // The last line of the single block is the path indented by four spaces, whether or not it is
    // stored.
    EXPECT_EQ(run.bench.Status().back(), "    " + GetParam().path);
    // Matching is a case-sensitive search for "0a5f" anywhere in the path, as the cases below
    // show.
    EXPECT_EQ(run.Stored().size(), GetParam().stored ? 1u : 0u);
}

// The cases show that "0A5F" is not found, that "0a5f" matches at the very start and at the very
// end of a path, and that "0a_5f" and "0a5e" do not count.
INSTANTIATE_TEST_SUITE_P(
    Paths, VendorMatchTest,
    ::testing::Values(MatchCase{"usual", PrinterPath("x"), true},
                      MatchCase{"upper_case_only", "\\\\?\\usb#vid_0A5F&pid_0100#x", false},
                      MatchCase{"at_the_very_end", "\\\\?\\usb#vid_1234&pid_0a5f", true},
                      MatchCase{"at_the_very_start", "0a5f", true},
                      MatchCase{"split_by_another_character", "\\\\?\\0a_5f", false},
                      MatchCase{"one_digit_off", "\\\\?\\usb#vid_0a5e&pid_0100#x", false},
                      MatchCase{"other_vendor", OtherDevicePath("x"), false}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(Discovery, FlagsAreUpperCaseHexWithoutLeadingZeros) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "0"}, {1, "1"}, {31, "1F"}, {0x2A0, "2A0"}, {0xFFFFFFFFu, "FFFFFFFF"}};
    worlds::WorldSetup world;
    for (const auto& [flags, text] : cases) {
        world.interfaces.push_back(Interface("x", flags));
    }
    DiscoveryRun run(world);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Offset 2 of block i holds the flags. For example, 0x2A0 shows as "2A0" and 0xFFFFFFFF as
        // "FFFFFFFF": upper-case hex with no padding.
        EXPECT_EQ(run.bench.Status().at(i * 8 + 2), "  Flags = " + cases[i].second);
    }
}

TEST(Discovery, SixtyCharacterPathNeedsSixtyFiveBytes) {
    // 26 characters of prefix plus 34 of padding give the 60 characters asserted next.
    const std::string path = "\\\\?\\usb#vid_0a5f&pid_0100#" + std::string(34, 'z');
    ASSERT_EQ(path.size(), 60u);
    DiscoveryRun run(WorldOf({Interface(path)}));
    // 65 bytes is 4 for the size field, 60 for the path and 1 for the NUL, the same formula as
    // `kMaxDetailSize`.
    EXPECT_EQ(run.bench.Status(), InterfaceLines(0, "1", 65, path));
    EXPECT_EQ(run.Stored(), Lines{path}) << "the stored path ends where the path ends";
}

TEST(Discovery, SizeQueryThatReportsNothingKeepsThePreviousInterfacesSize) {
    // The second interface's query leaves the size the first one's fetch reported,
    // which is large enough here, so its path is still fetched and matched.
    const std::string longPath = PrinterPath("a-long-serial-number");
    const std::string shortPath = PrinterPath("s");
    worlds::InterfaceSetup second = Interface(shortPath);
    second.detail = worlds::DetailBehaviour::SizeQueryReportsNothing;
    DiscoveryRun run(WorldOf({Interface(longPath), second}));

    const Lines& lines = run.bench.Status();
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[12],
              "  Required buffer size for the data: " + std::to_string(DetailSize(longPath)));
    EXPECT_EQ(lines[15], "    " + shortPath);
    EXPECT_EQ(run.Stored(), (Lines{longPath, shortPath}));
}

TEST(Discovery, InterfaceTooSmallForTheSizeFieldIsLoggedButNeitherFetchedNorStored) {
    worlds::WorldSetup world;
    for (std::uint32_t size : {0u, 1u, 2u}) {
        worlds::InterfaceSetup device = Interface(PrinterPath("tiny"));
        device.detail = worlds::DetailBehaviour::ReportsSize;
        device.reportedSize = size;
        world.interfaces.push_back(device);
    }
    worlds::InterfaceSetup first = Interface(PrinterPath("first-query-reports-nothing"));
    first.detail = worlds::DetailBehaviour::SizeQueryReportsNothing;
    // The interface whose query reports nothing goes first, so no earlier size can carry over and
    // it logs 0.
    world.interfaces.insert(world.interfaces.begin(), first);
    // Only size queries are made: no buffer is ever handed over.
    DiscoveryRun run(world, [](MockDevices& devices) {
        // These are the only expected calls to the detail method, so any call with a buffer would
        // be unexpected and fail the test.
        EXPECT_CALL(devices, SetupDiGetDeviceInterfaceDetailA(_, _, nullptr, 0u, _))
            .Times(AnyNumber());
    });

    const Lines& lines = run.bench.Status();
    ASSERT_EQ(lines.size(), 32u);
    // The first entry is 0 for the interface whose query reported nothing; the rest are the sizes
    // reported, 0, 1 and 2.
    const std::vector<std::uint32_t> shown = {0, 0, 1, 2};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(lines[i * 8 + 4],
                  "  Required buffer size for the data: " + std::to_string(shown[i]));
        // The size field is logged as 5 whatever size was reported, even when the report is too
        // small to hold it.
        EXPECT_EQ(lines[i * 8 + 5], "  MyDeviceInterfaceDetailData.cbSize: 5");
        EXPECT_EQ(lines[i * 8 + 7], "    ");
    }
    EXPECT_TRUE(run.Stored().empty());
}

// The largest detail record a device path can need: the size field, 32,767
// characters of two ANSI bytes each, and the NUL.
constexpr std::uint32_t kMaxDetailSize = 4 + 2 * 32767 + 1;

struct ReportedSizeCase {
    const char* what;
    std::uint32_t reported;
    bool fetched;
    bool pathShown;
};

class ReportedSizeTest : public ::testing::TestWithParam<ReportedSizeCase> {};

// Sizes at both limits: below 3 the size field does not fit, above the largest
// record any path needs the report is faulty. Neither gets a buffer or a fetch, and
// the next interface is found and stored all the same.
TEST_P(ReportedSizeTest, FetchesOnlyBetweenTheSizeFieldAndTheLargestRecord) {
    const ReportedSizeCase& c = GetParam();
    const std::string path = PrinterPath("sized");
    worlds::InterfaceSetup device = Interface(path);
    device.detail = worlds::DetailBehaviour::ReportsSize;
    device.reportedSize = c.reported;
    const std::string next = PrinterPath("next");
    // Both interfaces get a size query; the next one gets its fetch, and the sized
    // one only between the limits, told the size that was reported.
    DiscoveryRun run(WorldOf({device, Interface(next)}), [&c](MockDevices& devices) {
        // Exactly two size queries are made: one for the sized interface and one for the next.
        EXPECT_CALL(devices, SetupDiGetDeviceInterfaceDetailA(_, _, nullptr, 0u, _)).Times(2);
        // This covers the next interface's fetch. When the sized one is fetched, its call matches
        // the newer expectation below instead, because its size is `c.reported`.
        EXPECT_CALL(devices, SetupDiGetDeviceInterfaceDetailA(_, _, ::testing::NotNull(), _, _))
            .Times(1);
        // A fetch for the sized interface must be told the reported size itself. Sizes 3 and 4 are
        // fetched, but their buffers are too small for the path, so nothing is shown.
        EXPECT_CALL(devices,
                    SetupDiGetDeviceInterfaceDetailA(_, _, ::testing::NotNull(), c.reported, _))
            .Times(c.fetched ? 1 : 0);
    });

    const Lines& lines = run.bench.Status();
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[4], "  Required buffer size for the data: " + std::to_string(c.reported));
    EXPECT_EQ(lines[5], "  MyDeviceInterfaceDetailData.cbSize: 5");
    // The path line shows only when the buffer held the whole path; otherwise it shows the
    // four-space indent alone.
    EXPECT_EQ(lines[7], c.pathShown ? "    " + path : "    ");
    EXPECT_EQ(lines[15], "    " + next);
    EXPECT_EQ(run.Stored(), c.pathShown ? (Lines{path, next}) : Lines{next});
}

// The cases run from 2 (not fetched) through 3 and 4 (fetched but too small) to exactly
// `kMaxDetailSize` (fetched and shown). One above that, 2 GiB and all ones are refused.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReportedSizeTest,
    ::testing::Values(ReportedSizeCase{"two", 2, false, false},
                      ReportedSizeCase{"three", 3, true, false},
                      ReportedSizeCase{"four", 4, true, false},
                      ReportedSizeCase{"largest_record", kMaxDetailSize, true, true},
                      ReportedSizeCase{"one_above_the_largest", kMaxDetailSize + 1, false, false},
                      ReportedSizeCase{"two_gib", 0x80000000u, false, false},
                      ReportedSizeCase{"all_ones", 0xFFFFFFFFu, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(Discovery, HugeSizeCarriedOverByASizeQueryThatReportsNothingGetsNoBuffer) {
    // The first fetch leaves 4294967295 behind; the second interface's query
    // reports nothing, so that is the size it would allocate.
    worlds::InterfaceSetup first = Interface(PrinterPath("first"));
    // The fetch overwrites the carried size with `reportedSize`, but the first path is still read
    // and stored.
    first.detail = worlds::DetailBehaviour::FetchReportsOtherSize;
    first.reportedSize = 0xFFFFFFFFu;
    worlds::InterfaceSetup second = Interface(PrinterPath("second"));
    second.detail = worlds::DetailBehaviour::SizeQueryReportsNothing;
    DiscoveryRun run(WorldOf({first, second, Interface(PrinterPath("third"))}));

    const Lines& lines = run.bench.Status();
    ASSERT_EQ(lines.size(), 24u);
    // The second block logs the size carried over from the first fetch, and it gets no buffer, so
    // its path line is blank.
    EXPECT_EQ(lines[12], "  Required buffer size for the data: 4294967295");
    EXPECT_EQ(lines[15], "    ");
    // The refused interface does not stop enumeration: the third is still fetched and stored.
    EXPECT_EQ(run.Stored(), (Lines{PrinterPath("first"), PrinterPath("third")}));
}

TEST(Discovery, PathIsReadFromTheBufferAsAllocatedNotFromTheFetchsReportedSize) {
    const std::string path = PrinterPath("other-size");
    worlds::InterfaceSetup device = Interface(path);
    device.detail = worlds::DetailBehaviour::FetchReportsOtherSize;
    device.reportedSize = 5000;
    DiscoveryRun run(WorldOf({device, Interface(PrinterPath("next"))}));

    // Offset 4 logs the size from the query, not the 5000 that the later fetch reports.
    EXPECT_EQ(run.bench.Status().at(4),
              "  Required buffer size for the data: " + std::to_string(DetailSize(path)));
    EXPECT_EQ(run.bench.Status().at(7), "    " + path);
    EXPECT_EQ(run.Stored(), (Lines{path, PrinterPath("next")}));
}

TEST(Discovery, FetchThatWritesNoPathShowsFourBlanksAndStoresNothing) {
    worlds::InterfaceSetup device = Interface(PrinterPath("silent"));
    device.detail = worlds::DetailBehaviour::FetchWritesNoPath;
    DiscoveryRun run(WorldOf({device}));
    EXPECT_EQ(run.bench.Status().at(7), "    ");
    EXPECT_TRUE(run.Stored().empty());
}

TEST(Discovery, KeepsTheFirst256MatchesAndStillEnumeratesTheRest) {
    worlds::WorldSetup world;
    for (int i = 0; i < 300; ++i) {
        world.interfaces.push_back(Interface(PrinterPath("p" + std::to_string(i))));
    }
    DiscoveryRun run(world);
    EXPECT_EQ(run.bench.Status().size(), 300u * 8);
    EXPECT_EQ(run.bench.Status().at(299 * 8), "  DeviceInfoSet for device #299: ");
    const auto& table = run.discovery->DevicePaths();
    // The table holds at most 256 paths; matches 256 to 299 are logged but not stored.
    EXPECT_EQ(table.size(), 256u);
    EXPECT_EQ(table.front(), PrinterPath("p0"));
    EXPECT_EQ(table.back(), PrinterPath("p255"));
}

}  // namespace
}  // namespace velkaro::testing
