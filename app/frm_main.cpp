#include "app/frm_main.h"

#include <string>

namespace velkaro {

namespace {
constexpr int kWindowTopTwips = 10;
constexpr int kWindowLeftTwips = 10;
}  // namespace

platform::FormLayout MainFormLayout() {
    using platform::ControlKind;
    return platform::FormLayout{
        .caption = std::string(kAppTitle),
        .appTitle = std::string(kAppTitle),
        .clientWidth = 6120,
        .clientHeight = 2265,
        .minButton = false,
        .maxButton = false,
        .controls =
            {
                {"Label1", ControlKind::Label, "Printer:", 120, 120, 1335, 255, 1},
                {"List1", ControlKind::ListBox, "", 120, 480, 2535, 1680, 0},
                {"Label2", ControlKind::Label, "Status:", 2760, 120, 1335, 255, 3},
                {"lstResults", ControlKind::ListBox, "", 2760, 480, 3255, 1680, 2},
            },
    };
}

FrmMain::FrmMain(platform::WindowToolkit& window, platform::DeviceServices& devices)
    : window_(window),
      devices_(devices),
      log_(window, devices),
      discovery_(devices, log_),
      channel_(devices, log_),
      writer_(devices, window, log_, channel_),
      reader_(devices, log_, channel_) {}

void FrmMain::Run() { window_.CreateAndLoad(MainFormLayout(), *this); }

void FrmMain::Load() {
    window_.SetTop(kWindowTopTwips);
    window_.SetLeft(kWindowLeftTwips);
    window_.ListClear(kStatusList);
    window_.Show();
    window_.ProcessMessages();

    discovery_.FindUsbPrinters();

    const DevicePathTable& paths = discovery_.DevicePaths();
    std::size_t printerIndex = 0;
    for (; printerIndex < paths.size(); ++printerIndex) {
        const std::string& path = paths[printerIndex];
        if (path.empty()) {
            break;
        }
        // Two blanks between the word and the number: the printer list's fixed format.
        window_.ListInsert(kPrinterList, "Printer  " + std::to_string(printerIndex),
                           static_cast<int>(printerIndex));
        window_.ListRefresh(kPrinterList);
        channel_.OpenPrinterHandles(path);
        SendCmmand();
    }

    devices_.Sleep(kFinalWaitMs);
    if (printerIndex == 0) {
        window_.ShowMessageBox(kNoPrinterMessage);
    }
    window_.Terminate();
}

void FrmMain::SendCmmand() {
    channel_.PrimeOverlappedRead();
    const std::string command = BuildPnpOptionCommand();
    writer_.SendFramedCommand(command);
    reader_.ReadPrinterReply();
}

void FrmMain::Unload(std::int16_t& cancel) {
    channel_.ClosePrinterHandles();
    // Leaving cancel at 0 lets the window close.
    (void)cancel;
}

}  // namespace velkaro
