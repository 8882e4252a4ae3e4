// The virtual printers of one world: what each registered device is and how the
// printer behind it behaves, in the terms the pipe server can play.
// Standard library only, so the world's translation stays independent of the
// Windows side and is tested natively.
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
    NoLink,       // registered, but its device path leads nowhere: the open fails with 2
    BreakWrite,   // holds the command write, then drops the connection so the write fails
    RefuseWrite,  // accepts one connection only, so the second open (the write handle) fails
};

// When a reply is sent, counted from the moment it is due to start: the command's
// arrival for the first reply, the previous reply's delivery for the others.
enum class ReplyTiming {
    Ready,      // at once, so it is there before the program's read starts
    InWait,     // while the program waits for its read: on the harness's word that the
                // read is pending (--pace), or after delayMs without one
    AfterWait,  // delayMs later, long after the program stopped waiting
};

struct Reply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t delayMs = 0;
    ReplyTiming timing = ReplyTiming::Ready;
};

struct PrinterConfig {
    std::string serial;  // lower case, as in the device path
    std::uint16_t vendorId = 0x0A5F;
    std::uint16_t productId = 0x0100;
    Behaviour behaviour = Behaviour::Silent;
    std::vector<Reply> replies;
    // The printer hangs up its read side this long after the command arrived,
    // timed like a first reply.
    std::optional<std::uint32_t> hangUpReadMs;
    ReplyTiming hangUpTiming = ReplyTiming::Ready;
};

std::string_view BehaviourName(Behaviour behaviour);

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
