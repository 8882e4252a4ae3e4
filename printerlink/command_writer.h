// Frames a command text between two line feeds and writes it on the channel's
// write handle in pieces of 256 bytes and one shorter last piece.
#pragma once

#include <string_view>

#include "platform/device_services.h"
#include "platform/window_toolkit.h"
#include "printerlink/printer_channel.h"
#include "statuslog/status_log.h"

namespace velkaro {

// The set-variable command that switches a printer's PnP option to "zpl".
std::string BuildPnpOptionCommand();

class CommandWriter {
  public:
    CommandWriter(platform::DeviceServices& devices, platform::WindowToolkit& window,
                  StatusLog& log, PrinterChannel& channel)
        : devices_(devices), window_(window), log_(log), channel_(channel) {}

    // Returns whether the printer took the whole frame: every write succeeded and
    // the system reports every byte as written.
    bool SendFramedCommand(std::string_view command);

  private:
    platform::DeviceServices& devices_;
    platform::WindowToolkit& window_;
    StatusLog& log_;
    PrinterChannel& channel_;
};

}  // namespace velkaro
