// Shared fixtures for the core tests: a simulated world with a recording window,
// and the exact texts the program shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_window.h"

namespace velkaro::testing {

using Lines = std::vector<std::string>;

// System texts, without their closing line break, as the status log shows them.
inline const std::string kTextSuccess = "The operation completed successfully.";
inline const std::string kTextFileNotFound = "The system cannot find the file specified.";
inline const std::string kTextInvalidHandle = "The handle is invalid.";
inline const std::string kTextIoPending = "Overlapped I/O operation is in progress.";
inline const std::string kTextGenFailure = "A device attached to the system is not functioning.";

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

inline sim::InterfaceSpec PrinterInterface(const std::string& serial,
                                           std::vector<sim::ReplySpec> replies = {}) {
    sim::InterfaceSpec device;
    device.path = PrinterPath(serial);
    device.printer = sim::PrinterSpec{};
    device.printer->replies = std::move(replies);
    return device;
}

inline sim::WorldSpec WorldOf(std::vector<sim::InterfaceSpec> interfaces) {
    sim::WorldSpec world;
    world.interfaces = std::move(interfaces);
    return world;
}

// Runs the whole program against a world and keeps what it left behind.
struct ProgramRun {
    explicit ProgramRun(sim::WorldSpec world) : devices(std::move(world)), window(&devices) {}

    void Run() {
        FrmMain form(window, devices);
        form.Run();
    }

    const Lines& Status() const { return window.List(kStatusList).lines; }
    const Lines& Printers() const { return window.List(kPrinterList).lines; }

    sim::SimDevices devices;
    sim::RecordingWindow window;
};

// For testing one piece of the core on its own: the window exists (so its list
// boxes do) but its Load does nothing.
struct Bench {
    struct NoEvents : platform::FormEvents {
        void Load() override {}
        void Unload(std::int16_t&) override {}
    };

    explicit Bench(sim::WorldSpec world = {}) : devices(std::move(world)), window(&devices) {
        window.CreateAndLoad(MainFormLayout(), events);
    }

    const Lines& Status() const { return window.List(kStatusList).lines; }
    int Selected() const { return window.List(kStatusList).selected; }

    sim::SimDevices devices;
    sim::RecordingWindow window;
    NoEvents events;
};

// Names of the device calls made, in order, optionally only those in `keep`.
inline std::vector<std::string> CallNames(const sim::SimDevices& devices,
                                          const std::vector<std::string>& keep = {}) {
    std::vector<std::string> names;
    for (const auto& call : devices.Calls()) {
        if (keep.empty() || std::find(keep.begin(), keep.end(), call.name) != keep.end()) {
            names.push_back(call.name);
        }
    }
    return names;
}

inline std::vector<sim::CallRecord> CallsNamed(const sim::SimDevices& devices,
                                               const std::string& name) {
    std::vector<sim::CallRecord> out;
    for (const auto& call : devices.Calls()) {
        if (call.name == name) {
            out.push_back(call);
        }
    }
    return out;
}

}  // namespace velkaro::testing

namespace velkaro::testing {

// Passes every call on to another implementation; tests override the calls they
// want to watch.
class ForwardingDevices : public platform::DeviceServices {
  public:
    explicit ForwardingDevices(platform::DeviceServices& inner) : inner_(inner) {}

    platform::Handle SetupDiGetClassDevsA(const platform::Guid& g, std::uint32_t f) override {
        return inner_.SetupDiGetClassDevsA(g, f);
    }
    bool SetupDiEnumDeviceInterfaces(platform::Handle s, const platform::Guid& g, std::uint32_t i,
                                     platform::DeviceInterfaceData& d) override {
        return inner_.SetupDiEnumDeviceInterfaces(s, g, i, d);
    }
    bool SetupDiGetDeviceInterfaceDetailA(platform::Handle s,
                                          const platform::DeviceInterfaceData& d, std::uint8_t* b,
                                          std::uint32_t n, std::uint32_t* r) override {
        return inner_.SetupDiGetDeviceInterfaceDetailA(s, d, b, n, r);
    }
    bool SetupDiDestroyDeviceInfoList(platform::Handle s) override {
        return inner_.SetupDiDestroyDeviceInfoList(s);
    }
    platform::Handle CreateFileA(const char* p, std::uint32_t a, std::uint32_t s, std::uint32_t d,
                                 std::uint32_t f) override {
        return inner_.CreateFileA(p, a, s, d, f);
    }
    bool CloseHandle(platform::Handle h) override { return inner_.CloseHandle(h); }
    bool CancelIo(platform::Handle h) override { return inner_.CancelIo(h); }
    platform::Handle CreateEventA(bool m, bool i, const char* n) override {
        return inner_.CreateEventA(m, i, n);
    }
    bool ResetEvent(platform::Handle e) override { return inner_.ResetEvent(e); }
    bool ReadFile(platform::Handle h, void* b, std::uint32_t n, std::uint32_t* r,
                  platform::Overlapped* o) override {
        return inner_.ReadFile(h, b, n, r, o);
    }
    bool WriteFile(platform::Handle h, const void* b, std::uint32_t n, std::uint32_t* w) override {
        return inner_.WriteFile(h, b, n, w);
    }
    std::uint32_t WaitForSingleObject(platform::Handle h, std::uint32_t ms) override {
        return inner_.WaitForSingleObject(h, ms);
    }
    bool GetOverlappedResult(platform::Handle h, platform::Overlapped* o, std::uint32_t* n,
                             bool w) override {
        return inner_.GetOverlappedResult(h, o, n, w);
    }
    std::uint32_t FormatMessageA(std::uint32_t f, std::uint32_t id, std::uint32_t l, char* b,
                                 std::uint32_t n) override {
        return inner_.FormatMessageA(f, id, l, b, n);
    }
    void Sleep(std::uint32_t ms) override { inner_.Sleep(ms); }
    std::uint32_t SavedErrorCode() const override { return inner_.SavedErrorCode(); }
    std::uint32_t InterfaceDataSize() const override { return inner_.InterfaceDataSize(); }
    std::uint32_t DetailDataHeaderSize() const override { return inner_.DetailDataHeaderSize(); }
    std::string AnsiToText(std::string_view a) const override { return inner_.AnsiToText(a); }
    std::string TextToAnsi(std::string_view t) const override { return inner_.TextToAnsi(t); }

  private:
    platform::DeviceServices& inner_;
};

}  // namespace velkaro::testing

namespace velkaro::testing {

// The printer link on its own, over a simulated world.
struct LinkBench : Bench {
    explicit LinkBench(sim::WorldSpec world = {})
        : Bench(std::move(world)),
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
