// Shared fixtures for the core tests: a simulated world with a recording window,
// and the exact texts the program shows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "mock_devices.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_window.h"
#include "sim_run.h"

namespace velkaro::testing {

using Lines = std::vector<std::string>;

// System texts, without their closing line break, as the status log shows them.
inline const std::string kTextSuccess = "The operation completed successfully.";
inline const std::string kTextFileNotFound = "The system cannot find the file specified.";
inline const std::string kTextInvalidHandle = "The handle is invalid.";
inline const std::string kTextIoPending = "Overlapped I/O operation is in progress.";
inline const std::string kTextGenFailure = "A device attached to the system is not functioning.";
inline const std::string kTextAborted =
    "The I/O operation has been aborted because of either a thread exit or an application "
    "request.";

// A USB device path as a printer of vendor 0a5f presents it.
inline std::string PrinterPath(const std::string& serial) {
    return "\\\\?\\usb#vid_0a5f&pid_0100#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

inline std::string OtherDevicePath(const std::string& serial) {
    return "\\\\?\\usb#vid_046d&pid_c52b#" + serial + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

// The three lines of one reported call.
inline Lines Report(const std::string& name, const std::string& text) {
    return {"", name, "  Result = " + text};
}

// The eight lines discovery writes for one interface.
inline Lines InterfaceLines(int index, const std::string& flags, std::uint32_t required,
                            const std::string& path) {
    return {"  DeviceInfoSet for device #" + std::to_string(index) + ": ",
            "  cbSize = 28",
            "  Flags = " + flags,
            "  (OK to say too small)",
            "  Required buffer size for the data: " + std::to_string(required),
            "  MyDeviceInterfaceDetailData.cbSize: 5",
            "  Device pathname: ",
            "    " + path};
}

// What the detail size query reports for a path: the size field, the path, its NUL.
inline std::uint32_t DetailSize(const std::string& path) {
    return static_cast<std::uint32_t>(4 + path.size() + 1);
}

inline Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline std::vector<std::uint8_t> Filled(std::size_t count, std::uint8_t first,
                                        std::uint8_t rest = 0x41) {
    std::vector<std::uint8_t> out(count, rest);
    if (count > 0) {
        out[0] = first;
    }
    return out;
}

// Bytes as upper-case hex pairs separated by blanks, the way the frame is written down.
inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The PnP-option command as it must reach every printer.
inline const std::string kPnpFrameHex =
    "0A 21 20 55 31 20 73 65 74 76 61 72 20 22 64 65 76 69 63 65 2E 70 6E 70 5F 6F 70 74 69 6F "
    "6E 22 20 20 22 7A 70 6C 22 0A";
// The restart command, `! U1 do "device.reset" ""` between two line feeds.
inline const std::string kRestartFrameHex =
    "0A 21 20 55 31 20 64 6F 20 22 64 65 76 69 63 65 2E 72 65 73 65 74 22 20 22 22 0A";

inline sim::InterfaceSetup PrinterInterface(const std::string& serial,
                                            std::vector<sim::ReplySetup> replies = {}) {
    sim::InterfaceSetup device;
    device.path = PrinterPath(serial);
    device.printer = sim::PrinterSetup{};
    device.printer->replies = std::move(replies);
    return device;
}

// A printer that sends only what the test scripts: it answers no question itself,
// so that the test decides every byte and moment of an answer.
inline sim::InterfaceSetup ScriptedPrinter(const std::string& serial,
                                           std::vector<sim::ReplySetup> replies = {}) {
    sim::InterfaceSetup device = PrinterInterface(serial, std::move(replies));
    device.printer->answersGetvar = false;
    return device;
}

inline sim::WorldSetup WorldOf(std::vector<sim::InterfaceSetup> interfaces) {
    sim::WorldSetup world;
    world.interfaces = std::move(interfaces);
    return world;
}

inline const std::string kBom = "\xEF\xBB\xBF";
// The first line of every record the simulated host writes.
inline const std::string kHeader =
    "Velkaro " VELKARO_VERSION ", run at 2026-01-15T09:30:00+01:00 on PC0001";

// Runs the whole program against a simulated world and host, and keeps what it
// left behind: as the window alone starts it (Run()), or with a command line
// (Run(args)).
struct ProgramRun {
    explicit ProgramRun(sim::WorldSetup world, sim::HostSetup hostSetup = {})
        : run(sim::RunSetup{
              .world = std::move(world), .host = std::move(hostSetup), .args = std::nullopt}),
          sim(run.devices),
          devices(sim),
          window(run.window),
          host(run.host) {}

    void Run() {
        run.Run(devices);
        EXPECT_FALSE(run.abortedBy) << run.abortedBy.value_or("");
    }
    void Run(const std::vector<std::string>& args) {
        run.args = args;
        Run();
    }

    Lines Status() const { return window.List(kStatusList).lines; }
    Lines Printers() const { return window.List(kPrinterList).lines; }

    // The record's lines, once its byte-order mark and CR LF line ends are checked.
    Lines Record() const {
        EXPECT_EQ(host.Files().size(), 1u);
        if (host.Files().empty()) {
            return {};
        }
        const std::string& bytes = host.Files().front().bytes;
        EXPECT_EQ(bytes.substr(0, 3), kBom);
        EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
        Lines lines;
        std::size_t start = 3;
        while (start < bytes.size()) {
            const std::size_t end = bytes.find("\r\n", start);
            lines.push_back(bytes.substr(start, end - start));
            EXPECT_EQ(lines.back().find('\n'), std::string::npos) << "a bare line feed";
            start = end + 2;
        }
        return lines;
    }

    sim::SimRun run;
    sim::SimDevices& sim;
    // What the program talks to: the simulation, behind a mock a test can watch.
    ::testing::NiceMock<MockDevices> devices;
    sim::RecordingWindow& window;
    sim::SimHost& host;
};

// For testing one piece of the core on its own: the window exists (so its list
// boxes do) but its Load does nothing.
struct Bench {
    struct NoEvents : platform::FormEvents {
        void Load() override {}
        void Unload(std::int16_t&) override {}
    };

    explicit Bench(sim::WorldSetup world = {}, sim::SimOptions options = {})
        : sim(std::move(world), std::move(options)), devices(sim), window(&sim) {
        window.CreateAndLoad(MainFormLayout(), events);
    }

    Lines Status() const { return window.List(kStatusList).lines; }
    int Selected() const { return window.List(kStatusList).selected; }

    sim::SimDevices sim;
    ::testing::NiceMock<MockDevices> devices;
    sim::RecordingWindow window;
    NoEvents events;
};

}  // namespace velkaro::testing

namespace velkaro::testing {

// The printer link on its own, over a simulated world.
struct LinkBench : Bench {
    explicit LinkBench(sim::WorldSetup world = {}, sim::SimOptions options = {})
        : Bench(std::move(world), std::move(options)),
          log(window, devices),
          channel(devices, log),
          writer(devices, window, log, channel),
          reader(devices, log, channel) {}

    // Opens and primes the channel on path, then forgets the lines that took.
    void OpenAndPrime(const std::string& path) {
        channel.OpenPrinterHandles(path);
        channel.PrimeOverlappedRead();
        window.ListClear(kStatusList);
    }

    StatusLog log;
    PrinterChannel channel;
    CommandWriter writer;
    ReplyReader reader;
};

}  // namespace velkaro::testing
