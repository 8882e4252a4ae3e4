// The devices of one world as Wine registers them, and the names they appear under.
// Standard library only, so that they are tested natively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world/world.h"

namespace virtual_printer {

// One device a world lists, as Wine registers it: a USB interface, and the printer
// the world puts behind its path, if any.
struct Device {
    std::string serial;  // lower case, as in the device path
    std::uint16_t vendorId = 0x0A5F;
    std::uint16_t productId = 0x0100;
    // Held by the world, which outlives the device. None: the path leads nowhere,
    // and opening it fails with ERROR_FILE_NOT_FOUND.
    const velkaro::worlds::PrinterSetup* printer = nullptr;
};

// Pieces of the names the printers appear under.
std::string HexWord(std::uint16_t value);       // upper-case, 4 digits: "0A5F"
std::string InstanceId(const Device& d);        // USB\VID_0A5F&PID_0100\<serial>
std::string InterfaceKeyName(const Device& d);  // ##?#usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string DevicePath(const Device& d);        // \\?\usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string LinkName(const Device& d);          // \??\usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string PipeName(const Device& d);          // \\.\pipe\velkaro-virtual-printer-<serial>

inline constexpr std::string_view kUsbDeviceInterfaceGuid =
    "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

}  // namespace virtual_printer
