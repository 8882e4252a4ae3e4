// Frames a command text between two line feeds and writes it on the channel's
// write handle in pieces of 256 bytes and one shorter last piece.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/device_services.h"
#include "platform/window_toolkit.h"
#include "printerlink/printer_channel.h"
#include "statuslog/status_log.h"

namespace velkaro {

// How long a command write may take in a run that reports its outcome before it
// is cancelled. A printer takes 40 bytes at once; one that has not after this
// long never will.
inline constexpr std::uint32_t kWriteTimeLimitMs = 30000;

// The set-variable command that switches a printer's PnP option to "zpl".
std::string BuildPnpOptionCommand();
// The command that makes a printer restart, `! U1 do "device.reset" ""`: a printer
// describes itself to the PC by its PnP option only when it starts.
std::string BuildRestartCommand();

class CommandWriter {
  public:
    CommandWriter(platform::DeviceServices& devices, platform::WindowToolkit& window,
                  StatusLog& log, PrinterChannel& channel)
        : devices_(devices), window_(window), log_(log), channel_(channel) {}

    // Returns whether the printer took the whole frame: every write succeeded and
    // the system reports every byte as written.
    bool SendFramedCommand(std::string_view command);

    // From now on, a write not done after kWriteTimeLimitMs is cancelled and fails
    // like any other, with a status line that says so. Without this a write has
    // no time limit.
    void LimitWriteTime() { limitWriteTime_ = true; }

  private:
    bool Write(platform::Handle handle, const std::uint8_t* bytes, std::uint32_t size,
               std::uint32_t& written);

    platform::DeviceServices& devices_;
    platform::WindowToolkit& window_;
    StatusLog& log_;
    PrinterChannel& channel_;
    bool limitWriteTime_ = false;
};

}  // namespace velkaro
