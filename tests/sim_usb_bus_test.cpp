// The virtual USB bus through SetupAPI: enumeration, detail records and device
// paths, and what opening a path on it fails with.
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

// --- SetupAPI -------------------------------------------------------------------------

worlds::WorldSetup ThreeInterfaces() {
    // Three interfaces with distinct flags, so the flags that enumeration reports show the order
    // the interfaces came back in.
    worlds::WorldSetup world;
    for (const auto& [path, flags] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"\\\\?\\usb#a", 1}, {"\\\\?\\usb#b", 0}, {"\\\\?\\usb#c", 0x1F}}) {
        worlds::InterfaceSetup iface;
        iface.path = path;
        iface.flags = flags;
        world.interfaces.push_back(iface);
    }
    return world;
}

TEST(SimSetup, EnumeratesEveryInterfaceInBusOrderThenNoMoreItems) {
    SimDevices sim(ThreeInterfaces());
    const Handle set = UsbSet(sim);
    ASSERT_NE(set, platform::kInvalidHandleValue);
    ASSERT_NE(set, platform::kNullHandle);

    std::vector<std::uint32_t> flags;
    std::vector<std::uintptr_t> reserved;
    // Indices 0 to 2 each name one of the three interfaces; index 3 below is one past the end.
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto data = FreshData();
        ASSERT_TRUE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, i, data)) << i;
        // The record size the caller set must come back unchanged.
        EXPECT_EQ(data.cbSize, 28u);
        EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kUsbDevice, sizeof kUsbDevice), 0);
        flags.push_back(data.Flags);
        reserved.push_back(data.Reserved);
    }
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{1, 0, 0x1F}));
    // Every Reserved value must be nonzero and must differ from the others. Sorting and then
    // std::unique finds any duplicate.
    EXPECT_EQ(std::count(reserved.begin(), reserved.end(), 0u), 0);
    std::sort(reserved.begin(), reserved.end());
    EXPECT_EQ(std::unique(reserved.begin(), reserved.end()), reserved.end());

    auto data = FreshData();
    EXPECT_FALSE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 3, data));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorNoMoreItems);
    // A set must be destroyed once it is no longer needed; a second destroy fails, as a later test
    // shows.
    EXPECT_TRUE(sim.SetupDiDestroyDeviceInfoList(set));
}

// The device paths a set made now lists, in order.
std::vector<std::string> ListedPaths(SimDevices& sim, Handle set) {
    std::vector<std::string> paths;
    for (std::uint32_t i = 0;; ++i) {
        auto data = FreshData();
        if (!sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, i, data)) {
            break;
        }
        std::vector<std::uint8_t> detail(512, 0);
        // The record's size field must read 5, or the fetch is refused with
        // kErrorInvalidUserBuffer.
        const std::uint32_t header = 5;
        std::memcpy(detail.data(), &header, 4);
        std::uint32_t required = 0;
        EXPECT_TRUE(sim.SetupDiGetDeviceInterfaceDetailA(
            set, data, detail.data(), static_cast<std::uint32_t>(detail.size()), &required));
        // The path starts after the 4-byte size field, and the zeroed buffer ends it with a NUL.
        paths.emplace_back(reinterpret_cast<const char*>(detail.data()) + 4);
    }
    return paths;
}

// Here the printer leaves the bus kRestartLeaveMs after the device.reset command and stays away
// for the 1000 ms set in the restart.
TEST(SimSetup, APrinterAwayInARestartIsNotListedUntilItComesBack) {
    worlds::WorldSetup world = PrinterWorld();
    world.interfaces[0].printer->restart = worlds::PrinterSetup::Restart{1000, true};
    Link link(std::move(world));
    const Handle before = UsbSet(link.sim);
    ASSERT_TRUE(link.Send("\n! U1 do \"device.reset\" \"\"\n"));
    link.sim.Sleep(worlds::PrinterSetup::kRestartLeaveMs);
    const Handle away = UsbSet(link.sim);
    // The marker interface is still listed even though opening it fails, because listing does not
    // depend on openError.
    EXPECT_EQ(ListedPaths(link.sim, away), std::vector<std::string>{kMarkerPath});
    // The set made before the restart still lists the printer.
    EXPECT_EQ(ListedPaths(link.sim, before), (std::vector<std::string>{kPrinterPath, kMarkerPath}))
        << "a set lists what was present when it was made";
    EXPECT_EQ(
        link.sim.CreateFileA(kPrinterPath.c_str(), kReadWrite, kShare, platform::kOpenExisting, 0),
        platform::kInvalidHandleValue);
    EXPECT_EQ(link.sim.SavedErrorCode(), platform::kErrorFileNotFound);
    // 1000 ms after leaving, the printer is back, and both restart timestamps in the log follow
    // from this: leftAt is kRestartLeaveMs and backAt is kRestartLeaveMs + 1000.
    link.sim.Sleep(1000);
    EXPECT_EQ(ListedPaths(link.sim, UsbSet(link.sim)),
              (std::vector<std::string>{kPrinterPath, kMarkerPath}));
    ASSERT_EQ(link.Log().restarts.size(), 1u);
    EXPECT_EQ(link.Log().restarts[0].leftAt, worlds::PrinterSetup::kRestartLeaveMs);
    EXPECT_EQ(link.Log().restarts[0].backAt, worlds::PrinterSetup::kRestartLeaveMs + 1000u);
}

struct EnumFailureCase {
    std::string name;
    // Builds the set handle to enumerate, given the simulator it runs against.
    std::function<Handle(SimDevices&)> set;
    std::uint32_t cbSize;
    std::uint32_t error;
};

class SimEnumFailure : public ::testing::TestWithParam<EnumFailureCase> {};

// Index 0 exists in ThreeInterfaces, so each failure comes only from the set handle, the record
// size or the class, never from running off the end.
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
                                          // The handle is destroyed and then returned, so
                                          // enumeration sees a handle that is no longer live.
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
                                          // Changing Data1 gives another class. Its set is valid
                                          // but holds no interfaces, so index 0 reports
                                          // kErrorNoMoreItems instead of a handle error.
                                          platform::Guid other = kUsbDevice;
                                          other.Data1 = 0x28D78FAD;
                                          return sim.SetupDiGetClassDevsA(
                                              other, platform::kDigcfPresent |
                                                         platform::kDigcfDeviceInterface);
                                      },
                                      28, platform::kErrorNoMoreItems}),
    CaseName<EnumFailureCase>);

// With classDevsError set, the set call returns kInvalidHandleValue and the world's error.
// Destroying that value then overwrites the error with kErrorInvalidHandle.
TEST(SimSetup, ClassDevsFailureGivesTheInvalidHandleAndTheWorldsError) {
    worlds::WorldSetup world = ThreeInterfaces();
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
// The 4-byte size field, plus the 60 path characters, plus a NUL.
constexpr std::uint32_t kNeeded = 65;
// Stored in RequiredSize before a call, so the test can see whether the call wrote it.
constexpr std::uint32_t kUntouched = 0xDDDDDDDD;

// The detail buffer as the program makes it: `size` + 1 zero bytes with the
// record size 5 in front, followed here by guard bytes that must survive.
struct DetailBuffer {
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint8_t kGuardByte = 0xCD;

    // The buffer holds detailSize + 1 zero bytes followed by kGuard guard bytes. The extra byte is
    // the program's spare last byte, which the simulator is not told about.
    explicit DetailBuffer(std::uint32_t detailSize, std::uint32_t cbSize = 5)
        : bytes(detailSize + 1 + kGuard, kGuardByte), size(detailSize) {
        std::fill(bytes.begin(), bytes.begin() + size + 1, 0);
        // The size field is copied into at most size + 1 bytes so it never reaches the guard
        // bytes. For a detailSize of 2, only 3 of its 4 bytes are written.
        std::memcpy(bytes.data(), &cbSize, std::min<std::size_t>(4, size + 1));
    }
    bool GuardIntact() const {
        return std::all_of(bytes.begin() + size + 1, bytes.end(),
                           [](std::uint8_t b) { return b == kGuardByte; });
    }
    // Everything from byte 4 up to `size` (the program's spare last byte included).
    std::string Tail() const {
        // When size is 3 or less there is nothing past the size field. For a size of 65, the tail
        // is 62 bytes: 60 path characters and 2 NULs.
        return size + 1 > 4 ? std::string(bytes.begin() + 4, bytes.begin() + size + 1)
                            : std::string();
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t size;
};

struct DetailCase {
    std::string name;
    // Chooses how the simulated interface answers the size query and the fetch.
    worlds::DetailBehaviour behaviour;
    // The size that the ReportsSize and FetchReportsOtherSize behaviours report.
    std::uint32_t reportedSize;
    std::uint32_t queryReports;  // kUntouched when the query leaves RequiredSize alone
    // The buffer size the fetch is given, usually the size the query reported.
    std::uint32_t fetchSize;
    bool fetchOk;
    std::uint32_t fetchError;  // the saved error code after the fetch
    std::uint32_t fetchReports;
    // Whether the path must appear after the size field. When it is false, the tail must stay all
    // zeros.
    bool pathWritten;
};

class SimDetail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(SimDetail, SizeQueryThenFetchBehaveAsConfiguredAndNeverWritePastTheBuffer) {
    const DetailCase& c = GetParam();
    worlds::WorldSetup world;
    worlds::InterfaceSetup iface;
    iface.path = kSixtyCharPath;
    iface.detail = c.behaviour;
    iface.reportedSize = c.reportedSize;
    world.interfaces = {iface};
    SimDevices sim(world);
    const Handle set = UsbSet(sim);
    auto data = FreshData();
    ASSERT_TRUE(sim.SetupDiEnumDeviceInterfaces(set, kUsbDevice, 0, data));

    // The size query always fails with kErrorInsufficientBuffer; what varies between cases is
    // whether it writes RequiredSize and what it writes there.
    std::uint32_t required = kUntouched;
    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required));
    EXPECT_EQ(sim.SavedErrorCode(), platform::kErrorInsufficientBuffer);
    EXPECT_EQ(required, c.queryReports);

    DetailBuffer buffer(c.fetchSize);
    required = kUntouched;
    EXPECT_EQ(sim.SetupDiGetDeviceInterfaceDetailA(set, data, buffer.bytes.data(), c.fetchSize,
                                                   &required),
              c.fetchOk);
    // A successful fetch leaves the saved error the query set, so most cases expect
    // kErrorInsufficientBuffer even when fetchOk is true.
    EXPECT_EQ(sim.SavedErrorCode(), c.fetchError);
    EXPECT_EQ(required, c.fetchReports);
    EXPECT_TRUE(buffer.GuardIntact());
    if (c.pathWritten) {
        // The tail is size - 3 bytes, and the path fills 60 of them. The remaining size - 63 bytes
        // must be zero. For a fetchSize of 100, that means the path followed by 37 NULs.
        const std::string expected = kSixtyCharPath + std::string(c.fetchSize - kNeeded + 2, '\0');
        EXPECT_EQ(buffer.Tail(), expected);
    } else {
        EXPECT_EQ(buffer.Tail(), std::string(buffer.Tail().size(), '\0'));
    }
}

// A size below 4 cannot hold the size field: the fetch then fails with kErrorInvalidUserBuffer and
// leaves RequiredSize alone. A too-small size that is still 4 or more fails with
// kErrorInsufficientBuffer and reports the true 65.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimDetail,
    ::testing::Values(
        DetailCase{"Normal", worlds::DetailBehaviour::Normal, 0, kNeeded, kNeeded, true,
                   platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"NormalIntoABiggerBuffer", worlds::DetailBehaviour::Normal, 0, kNeeded, 100,
                   true, platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"NormalOneByteShort", worlds::DetailBehaviour::Normal, 0, kNeeded, kNeeded - 1,
                   false, platform::kErrorInsufficientBuffer, kNeeded, false},
        DetailCase{"SizeQueryReportsNothing", worlds::DetailBehaviour::SizeQueryReportsNothing, 0,
                   kUntouched, kNeeded, true, platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"ReportsALargerSize", worlds::DetailBehaviour::ReportsSize, 100, 100, 100, true,
                   platform::kErrorInsufficientBuffer, kNeeded, true},
        DetailCase{"ReportsATooSmallSize", worlds::DetailBehaviour::ReportsSize, 20, 20, 20, false,
                   platform::kErrorInsufficientBuffer, kNeeded, false},
        DetailCase{"ReportsLessThanTheHeader", worlds::DetailBehaviour::ReportsSize, 2, 2, 2, false,
                   kErrorInvalidUserBuffer, kUntouched, false},
        DetailCase{"ReportsZero", worlds::DetailBehaviour::ReportsSize, 0, 0, 0, false,
                   kErrorInvalidUserBuffer, kUntouched, false},
        DetailCase{"FetchReportsOtherSize", worlds::DetailBehaviour::FetchReportsOtherSize, 200,
                   kNeeded, kNeeded, true, platform::kErrorInsufficientBuffer, 200, true},
        DetailCase{"FetchWritesNoPath", worlds::DetailBehaviour::FetchWritesNoPath, 0, kNeeded,
                   kNeeded, true, platform::kErrorInsufficientBuffer, kNeeded, false}),
    CaseName<DetailCase>);

// A record whose size field is 8 is refused before anything is written.
TEST(SimSetup, DetailFetchRejectsARecordWhoseSizeFieldIsNotFive) {
    worlds::WorldSetup world;
    worlds::InterfaceSetup iface;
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
    // kNeeded - 3 = 62 zero bytes: nothing past the size field was touched.
    EXPECT_EQ(buffer.Tail(), std::string(kNeeded - 3, '\0'));

    // A null buffer with a nonzero size counts as a bad user buffer, not as a size query.
    EXPECT_FALSE(sim.SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 10, &required));
    EXPECT_EQ(sim.SavedErrorCode(), kErrorInvalidUserBuffer);
}

// Data that enumeration never filled in is refused with kErrorInvalidParameter. Once the set is
// destroyed, even genuine data fails with kErrorInvalidHandle, and RequiredSize is left alone.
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

// --- opening a path ----------------------------------------------------------------------

struct OpenFailureCase {
    std::string name;
    std::string path;
    std::uint32_t error;
};

class SimOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// An interface listed with an openError fails to open with that code. Any failed open must leave
// no handle behind and no open counted against the printer.
TEST_P(SimOpenFailure, GivesTheInvalidHandleValueAndTheInterfacesError) {
    worlds::WorldSetup world = PrinterWorld();
    worlds::InterfaceSetup unplugged;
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

// Path matching is exact: a path in a different letter case, or one that is only a prefix of a
// listed path, is not found.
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

}  // namespace
}  // namespace velkaro::sim
