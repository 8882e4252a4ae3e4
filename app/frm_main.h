// The main window frmMain and the whole run it carries out from its Load event:
// place and show the window, find the printers, list and serve each one, wait,
// tell the user when nothing was found, and end the program. The command line can
// make the run unattended: quiet, recorded in a file, and ended with an exit code
// that says what happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/exit_code.h"
#include "app/run_record.h"
#include "app/unattended_window.h"
#include "discovery/usb_discovery.h"
#include "platform/device_services.h"
#include "platform/host_services.h"
#include "platform/window_toolkit.h"
#include "printerlink/command_writer.h"
#include "printerlink/printer_channel.h"
#include "printerlink/reply_reader.h"
#include "printerlink/setting_query.h"
#include "statuslog/status_log.h"

namespace velkaro {

inline constexpr std::string_view kPrinterList = "List1";
inline constexpr std::string_view kAppTitle = "Velkaro";
inline constexpr std::uint32_t kFinalWaitMs = 2000;
// How long a run with arguments may take in all, counted from its start: a
// generous bound on a run that serves many printers, each within its own limits,
// yet one a deployment tool waits out.
inline constexpr std::uint32_t kRunTimeLimitMs = 10 * 60 * 1000;
// An existing log on a volume without owners is taken, since every file there,
// one the run creates included, is open to every account that reaches the volume;
// the log says so.
inline constexpr std::string_view kRecordVolumeWithoutOwnersLine =
    "log file: on a volume that keeps no owners (FAT, exFAT): its owner was not checked, and "
    "any account that reaches the volume can read or change it";
inline constexpr std::string_view kRecordTimeLimitLine =
    "Run stopped: the time limit of 10 minutes has passed";

// With /restart: how long the run waits for the restarted printers to come back,
// counted on the host's clock from the restart command of the last one. A
// printer counts as back only once a look saw its path gone and a later look saw
// it again; the looks come every kRestartLookMs, so an absence longer than that
// is not missed while the run looks. A printer that is back but cannot be opened
// yet, or does not answer, is tried again every kRestartRetryMs.
inline constexpr std::uint32_t kRestartWaitMs = 60000;
inline constexpr std::uint32_t kRestartLookMs = 100;
inline constexpr std::uint32_t kRestartRetryMs = 1000;
// A run with arguments waits this long for another run to let go of the run lock.
inline constexpr std::uint32_t kRunLockWaitMs = 60000;
inline constexpr std::string_view kRunLockBusyMessage =
    "Another run of Velkaro has been serving the printers for 60 seconds. Nothing was sent; "
    "try again later.";
inline constexpr std::string_view kNoPrinterMessage =
    "未搜索到打印机，请确认打印机连接好电脑并开机，接好后，请重新运行本软件！";

// The window and its four controls, in twips.
platform::FormLayout MainFormLayout();

class FrmMain : public platform::FormEvents {
  public:
    // A run without arguments.
    FrmMain(platform::WindowToolkit& window, platform::DeviceServices& devices);
    FrmMain(platform::WindowToolkit& window, platform::DeviceServices& devices,
            platform::HostServices& host, CommandLine commandLine);

    // Creates the window, which raises Load and so runs the whole program.
    void Run();
    // How an unexpected stop ends the run: it claims the outcome with
    // ExitCode::UnexpectedStop, and the log, when open, ends with its exit line.
    // Safe from any thread, at any moment of the run.
    platform::Ending UnexpectedStopEnding() {
        return record_.EndingWith(ExitCode::UnexpectedStop,
                                  RunRecord::ExitLine(ExitCode::UnexpectedStop));
    }

    void Load() override;
    void Unload(std::int16_t& cancel) override;
    // Sends the current printer the PnP-option command and reads its reply.
    // Returns whether the printer took the whole command.
    bool SendCmmand();
    // With /verify or /check: asks the current printer for its PnP option (when
    // `ask`), counts a zpl, and records the printer's outcome. Returns whether the
    // question reached the printer whole.
    bool AskPnpOption(std::size_t printerIndex, bool ask);

  private:
    // With /restart: a printer that does not hold zpl yet is sent the setting and
    // asked again; one that says it took it is sent the restart command, and its
    // handles are closed. `opened` says whether both its handles opened.
    void ServeForRestart(std::size_t printerIndex, const std::string& path, bool opened);
    // Once every printer has been served: waits for the restarted printers to come
    // back, then asks each one that did, and records every one's outcome.
    void WaitForRestartedPrinters();
    // Counts a zpl and records the outcome line; `restarted` marks the answer of a
    // printer that came back from its restart.
    void RecordAnswer(std::size_t printerIndex, const SettingAnswer& answer,
                      bool restarted = false);
    // Records a printer's outcome line; with /restart the lines are held until the
    // wait is over and then written in printer order.
    void AddOutcome(std::size_t printerIndex, std::string line);
    void WriteHeldOutcomes();
    // Acts on the command line before anything is placed, opened or sent: the
    // usage, and the log file. Ends the run when there is nothing more to do.
    void StartUnattended();
    // A run with arguments takes the machine-wide run lock before it looks for a
    // printer, waiting for another run that holds it; ends the run when the other
    // run does not let go in time. Without a lock to be had the run goes on.
    void TakeRunLock();
    // What is wrong with the log file, naming it: a refusal's reason, or the
    // system's message text and code.
    std::string LogFileProblem(const std::string& fileName,
                               const platform::FileOpenFailure& failure);
    // Claims the outcome with `code`: the claim's code becomes the exit code and its
    // line the record's last line. Only a run with arguments reports its outcome.
    void ReportOutcome(ExitCode code);
    [[noreturn]] void End(ExitCode code);

    platform::DeviceServices& devices_;
    // Only used with a log file, which the constructor without arguments never has.
    platform::HostServices* host_;
    CommandLine commandLine_;
    RunRecord record_;
    UnattendedWindow window_;
    StatusLog log_;
    UsbDiscovery discovery_;
    PrinterChannel channel_;
    CommandWriter writer_;
    ReplyReader reader_;
    SettingQuery query_;
    PrinterTally tally_;
    // The printers sent the restart command, in the order they were served.
    struct RestartedPrinter {
        // Seen: still there since the command; gone; back after it was gone;
        // answered with a value once back.
        enum class Seen { Present, Gone, Back, Answered };
        std::size_t index;
        std::string path;
        Seen seen = Seen::Present;
        // When a printer that is back is next opened and asked, on the host's clock.
        std::uint64_t nextTryMs = 0;
        bool opened = false;
        SettingAnswer answer{};
    };
    // Opens and asks a printer that is back; returns whether it gave a value.
    bool AskRestartedPrinter(RestartedPrinter& printer);
    // The outcome of a restarted printer once the wait is over.
    void RecordRestartOutcome(const RestartedPrinter& printer);
    std::vector<RestartedPrinter> restarted_;
    std::uint64_t lastRestartMs_ = 0;
    std::vector<std::pair<std::size_t, std::string>> heldOutcomes_;
};

}  // namespace velkaro
