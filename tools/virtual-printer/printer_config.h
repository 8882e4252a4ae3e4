// The description of the virtual printers: one printer per line of a small text file.
// Standard library only, so the parser stays independent of the Windows side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vprinter {

enum class Behaviour {
    Answer,       // sends its replies, one after another, once the command has arrived
    Silent,       // takes the command and never sends anything
    NoLink,       // registered, but its device path leads nowhere: the open fails
    BreakWrite,   // holds the command write, then drops the connection so the write fails
    RefuseWrite,  // accepts one connection only, so the second open (the write handle) fails
};

struct PrinterConfig {
    std::string serial;
    Behaviour behaviour = Behaviour::Silent;
    std::vector<std::vector<std::uint8_t>> replies;
    std::uint32_t delayMs = 250;
    std::uint32_t afterBytes = 40;
    std::uint16_t vendorId = 0x0A5F;
    std::uint16_t productId = 0x0100;
    int lineNumber = 0;
};

struct ConfigResult {
    std::vector<PrinterConfig> printers;
    std::string error;  // empty when the text was valid
};

ConfigResult ParseConfig(std::string_view text);

// "02,41*39" -> 02 followed by 39 bytes 41. Each comma-separated group is a run of hex
// byte pairs with an optional "*count" that repeats the whole group.
std::optional<std::vector<std::uint8_t>> ParseReplyBytes(std::string_view text);

std::string_view BehaviourName(Behaviour behaviour);

std::string ToHex(const std::uint8_t* data, std::size_t size);

// Pieces of the names the printers appear under.
std::string HexWord(std::uint16_t value);              // upper-case, 4 digits: "0A5F"
std::string InstanceId(const PrinterConfig& p);        // USB\VID_0A5F&PID_0100\<serial>
std::string InterfaceKeyName(const PrinterConfig& p);  // ##?#usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string DevicePath(const PrinterConfig& p);        // \\?\usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string LinkName(const PrinterConfig& p);          // \??\usb#vid_0a5f&pid_0100#<serial>#{guid}
std::string PipeName(const PrinterConfig& p);          // \\.\pipe\velkaro-virtual-printer-<serial>

inline constexpr std::string_view kUsbDeviceInterfaceGuid =
    "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

}  // namespace vprinter
