/*
 * Builds the names a virtual printer appears under from its vendor id, product id and serial. The
 * interface key, device path and link share one lower-cased tail and differ only in their prefix;
 * the pipe name comes from the serial alone.
 */
#include "printer_config.h"

#include <algorithm>
#include <cctype>

namespace vprinter {

namespace {

// Each char goes through unsigned char before tolower, so bytes above 0x7F never reach it as
// negative values.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string_view BehaviourName(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::Answer:
            return "answer";
        case Behaviour::Silent:
            return "silent";
        case Behaviour::NoLink:
            return "nolink";
        case Behaviour::BreakWrite:
            return "break-write";
        case Behaviour::RefuseWrite:
            return "refuse-write";
    }
    // Reached only for a value outside the five named enumerators, since each case returns.
    return "?";
}

std::string HexWord(std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    // Fills from the last digit backwards, one nibble each: 0x0A5F gives "0A5F", zero gives
    // "0000".
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value = static_cast<std::uint16_t>(value >> 4);
    }
    return out;
}

std::string InstanceId(const PrinterConfig& p) {
    // The serial goes in as given here, not lower-cased as in the interface tail.
    return "USB\\VID_" + HexWord(p.vendorId) + "&PID_" + HexWord(p.productId) + "\\" + p.serial;
}

namespace {
// The interface's reference, as SetupAPI spells it after the leading "\\?\" or "##?#":
// Wine builds it from the instance id with '\' turned into '#', and lower-cases it.
std::string InterfaceTail(const PrinterConfig& p) {
    // The whole tail is lowered, serial and GUID included, so vendor 0x0A5F appears as "vid_0a5f".
    return Lower("usb#vid_" + HexWord(p.vendorId) + "&pid_" + HexWord(p.productId) + "#" +
                 p.serial + "#" + std::string(kUsbDeviceInterfaceGuid));
}
}  // namespace

std::string InterfaceKeyName(const PrinterConfig& p) { return "##?#" + InterfaceTail(p); }

std::string DevicePath(const PrinterConfig& p) { return "\\\\?\\" + InterfaceTail(p); }

std::string LinkName(const PrinterConfig& p) { return "\\??\\" + InterfaceTail(p); }

std::string PipeName(const PrinterConfig& p) {
    return "\\\\.\\pipe\\velkaro-virtual-printer-" + Lower(p.serial);
}

}  // namespace vprinter
