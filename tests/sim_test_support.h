// What the tests of the simulation share: the Windows values they check for, a
// world with one printer, and the way the program talks to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sim/sim_devices.h"

namespace velkaro::sim::simtest {

using platform::Handle;
using platform::Overlapped;

using platform::kErrorInvalidUserBuffer;
using platform::kErrorIoIncomplete;
using platform::kErrorMrMidNotFound;
using sim::kStatusCancelled;
using sim::kStatusPending;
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

inline const std::string kPrinterPath =
    "\\\\?\\usb#vid_0a5f&pid_0100#sim01#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline const std::string kMarkerPath = "marker";

inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> Counting(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    return bytes;
}

// One printer at kPrinterPath with the given replies, plus an interface whose
// open fails with kMarkerError.
inline worlds::WorldSetup PrinterWorld(std::vector<worlds::ReplySetup> replies = {},
                                       std::set<std::uint32_t> failing = {},
                                       std::uint32_t writeError = platform::kErrorGenFailure) {
    worlds::InterfaceSetup printer;
    printer.path = kPrinterPath;
    printer.printer = worlds::PrinterSetup{};
    printer.printer->replies = std::move(replies);
    printer.printer->failingWrites = std::move(failing);
    printer.printer->writeError = writeError;
    worlds::InterfaceSetup marker;
    marker.path = kMarkerPath;
    marker.openError = kMarkerError;
    return worlds::WorldSetup{{printer, marker}, std::nullopt, 0};
}

// The way the program talks to one printer: an overlapped read handle, a plain
// write handle and a manual-reset event created signalled.
struct Link {
    explicit Link(worlds::WorldSetup world = PrinterWorld()) : sim(std::move(world)) {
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

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

struct HandleCase {
    std::string name;
    std::function<Handle(Link&)> handle;
};

inline Handle UsbSet(SimDevices& sim) {
    return sim.SetupDiGetClassDevsA(kUsbDevice,
                                    platform::kDigcfPresent | platform::kDigcfDeviceInterface);
}

inline platform::DeviceInterfaceData FreshData() {
    platform::DeviceInterfaceData data{};
    data.cbSize = 28;
    return data;
}

}  // namespace velkaro::sim::simtest

namespace velkaro::sim {
namespace {

// Table rows print as their names in failure messages instead of as raw bytes.
// Argument-dependent lookup finds this only in the namespace of the tests' own
// case types, the anonymous one of each test file.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

}  // namespace
}  // namespace velkaro::sim
