// Finds the printers to serve: every present USB device interface whose device
// path contains "0a5f". Each interface is reported in the status log with eight
// lines; matching paths go to DevicePaths in enumeration order, without gaps.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_services.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::size_t kMaxPrinters = 256;

// The table of printer device paths; the first empty entry ends the list.
using DevicePathTable = std::array<std::string, kMaxPrinters>;

// GUID_DEVINTERFACE_USB_DEVICE {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
inline constexpr platform::Guid kUsbDeviceInterfaceGuid = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

class UsbDiscovery {
  public:
    UsbDiscovery(platform::DeviceServices& devices, StatusLog& log)
        : devices_(devices), log_(log) {}

    void FindUsbPrinters();

    const DevicePathTable& DevicePaths() const { return DevicePaths_; }

    // Enumerates the interfaces again as FindUsbPrinters does, but without status
    // lines and without touching DevicePaths: the matching paths present now, in
    // enumeration order, at most kMaxPrinters of them.
    std::vector<std::string> PresentPrinterPaths();
    // The same enumeration, and whether it failed: the set of interfaces could not
    // be created, or the enumeration ended with an error other than the end of
    // the list. A failed look says nothing of which printers are present.
    struct PrinterLook {
        std::vector<std::string> paths;
        std::optional<std::uint32_t> error;
    };
    PrinterLook LookForPrinters();

  private:
    using PathFound = std::function<void(const std::string&)>;
    // One enumeration of the present USB interfaces; `found` gets every matching
    // path. With `report`, each interface is reported in eight status lines.
    // Returns the error that ended the enumeration early, if one did.
    std::optional<std::uint32_t> Enumerate(bool report, const PathFound& found);
    void ReportInterface(std::int32_t memberIndex, bool report, const PathFound& found);

    platform::DeviceServices& devices_;
    StatusLog& log_;

    DevicePathTable DevicePaths_{};
    platform::Handle DeviceInfoSet_ = platform::kNullHandle;
    bool EnumerationDone_ = false;
    platform::DeviceInterfaceData MyDeviceInterfaceData_{};
    // Not reset between interfaces: a size query that reports nothing leaves the
    // previous interface's value in place, and the log shows it.
    std::uint32_t RequiredSize_ = 0;
    std::size_t PathCount_ = 0;
};

}  // namespace velkaro
