// The main window frmMain and the whole run it carries out from its Load event:
// place and show the window, find the printers, list and serve each one, wait,
// tell the user when nothing was found, and end the program.
#pragma once

#include <cstdint>
#include <string_view>

#include "discovery/usb_discovery.h"
#include "platform/device_services.h"
#include "platform/window_toolkit.h"
#include "printerlink/command_writer.h"
#include "printerlink/printer_channel.h"
#include "printerlink/reply_reader.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::string_view kPrinterList = "List1";
inline constexpr std::string_view kAppTitle = "Velkaro";
inline constexpr std::uint32_t kFinalWaitMs = 2000;
inline constexpr std::string_view kNoPrinterMessage =
    "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！";

// The window and its four controls, in twips.
platform::FormLayout MainFormLayout();

class FrmMain : public platform::FormEvents {
  public:
    FrmMain(platform::WindowToolkit& window, platform::DeviceServices& devices);

    // Creates the window, which raises Load and so runs the whole program.
    void Run();

    void Load() override;
    void Unload(std::int16_t& cancel) override;
    // Sends the current printer the PnP-option command and reads its reply.
    void SendCmmand();

  private:
    platform::WindowToolkit& window_;
    platform::DeviceServices& devices_;
    StatusLog log_;
    UsbDiscovery discovery_;
    PrinterChannel channel_;
    CommandWriter writer_;
    ReplyReader reader_;
};

}  // namespace velkaro
