/*
 * Builds the names a world's simulated USB device appears under. InterfaceKeyName, DevicePath and
 * LinkName share one lower-cased tail built from the ids, the serial and the interface GUID, and
 * differ only in their prefix. InstanceId keeps the upper-case hex.
 */
#include "device.h"

#include <algorithm>
#include <cctype>

namespace virtual_printer {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    // Casting to unsigned char keeps std::tolower away from negative char values, which it does
    // not accept.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string HexWord(std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    // Fills the digits from the right, four bits at a time, so 0x0A5F yields F, 5, A, 0 and reads
    // "0A5F". The result always has exactly four digits.
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value = static_cast<std::uint16_t>(value >> 4);
    }
    return out;
}

std::string InstanceId(const Device& d) {
    return "USB\\VID_" + HexWord(d.vendorId) + "&PID_" + HexWord(d.productId) + "\\" + d.serial;
}

namespace {
// The interface's reference, as SetupAPI spells it after the leading "\\?\" or "##?#":
// Wine builds it from the instance id with '\' turned into '#', and lower-cases it.
std::string InterfaceTail(const Device& d) {
    return Lower("usb#vid_" + HexWord(d.vendorId) + "&pid_" + HexWord(d.productId) + "#" +
                 d.serial + "#" + std::string(kUsbDeviceInterfaceGuid));
}
}  // namespace

std::string InterfaceKeyName(const Device& d) { return "##?#" + InterfaceTail(d); }

std::string DevicePath(const Device& d) { return "\\\\?\\" + InterfaceTail(d); }

std::string LinkName(const Device& d) { return "\\??\\" + InterfaceTail(d); }

std::string PipeName(const Device& d) {
    // The serial is lower-cased here as well, so the pipe name matches the device path whatever
    // case the serial was given in.
    return "\\\\.\\pipe\\velkaro-virtual-printer-" + Lower(d.serial);
}

}  // namespace virtual_printer
