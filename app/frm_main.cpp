#include "app/frm_main.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
    : devices_(devices),
      host_(nullptr),
      window_(window, record_, false, false),
      log_(window_, devices),
      discovery_(devices, log_),
      channel_(devices, log_),
      writer_(devices, window_, log_, channel_),
      reader_(devices, log_, channel_),
      query_(devices, log_, channel_, writer_, reader_) {}

FrmMain::FrmMain(platform::WindowToolkit& window, platform::DeviceServices& devices,
                 platform::HostServices& host, CommandLine commandLine)
    : devices_(devices),
      host_(&host),
      commandLine_(std::move(commandLine)),
      window_(window, record_, commandLine_.quiet, commandLine_.reportsOutcome),
      log_(window_, devices),
      discovery_(devices, log_),
      channel_(devices, log_),
      writer_(devices, window_, log_, channel_),
      reader_(devices, log_, channel_),
      query_(devices, log_, channel_, writer_, reader_) {
    tally_.asks = commandLine_.mode != RunMode::Send;
    // An unattended run must end by itself: a write that never ends, a printer that
    // never stops sending or a log file whose open never returns would hold it
    // for ever. A run without arguments keeps its timing as it is.
    if (commandLine_.reportsOutcome) {
        host.StartTimeLimit(kRunTimeLimitMs, record_.EndingWith(ExitCode::TimeLimit,
                                                                std::string(kRecordTimeLimitLine)));
        writer_.LimitWriteTime();
        reader_.LimitReadingTime(host);
    }
}

void FrmMain::Run() { window_.CreateAndLoad(MainFormLayout(), *this); }

void FrmMain::Load() {
    StartUnattended();
    window_.SetTop(kWindowTopTwips);
    window_.SetLeft(kWindowLeftTwips);
    window_.ListClear(kStatusList);
    window_.Show();
    window_.ProcessMessages();
    TakeRunLock();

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
        ++tally_.found;
        const bool opened = channel_.OpenPrinterHandles(path);
        if (commandLine_.mode == RunMode::Check) {
            // Nothing that changes the printer is sent: the question is the command.
            if (AskPnpOption(printerIndex, opened)) {
                ++tally_.served;
            }
            continue;
        }
        if (commandLine_.restart) {
            ServeForRestart(printerIndex, path, opened);
            continue;
        }
        const bool sent = SendCmmand();
        if (opened && sent) {
            ++tally_.served;
        }
        if (commandLine_.mode == RunMode::Verify) {
            AskPnpOption(printerIndex, opened && sent);
        }
    }
    WaitForRestartedPrinters();

    // The wait lets a user read the window; a quiet run has none to read.
    if (!commandLine_.quiet) {
        devices_.Sleep(kFinalWaitMs);
    }
    if (printerIndex == 0) {
        window_.ShowMessageBox(kNoPrinterMessage);
    }
    End(tally_.Code());
}

std::string FrmMain::LogFileProblem(const std::string& fileName,
                                    const platform::FileOpenFailure& failure) {
    const std::string named = "The log file \"" + fileName + "\" ";
    switch (failure.refusal) {
        case platform::FileRefusal::None:
            break;
        case platform::FileRefusal::NotADiskFile:
            return named + "is refused: it is a device or a pipe, not a file on a disk or a share.";
        case platform::FileRefusal::ThroughLink:
            return named +
                   "is refused: the file or a folder of its path is a link or a mount point, "
                   "which could lead the record into another file.";
        case platform::FileRefusal::OtherOwner:
            return named +
                   "is refused: the file belongs to another account (neither this one, nor "
                   "Administrators, nor SYSTEM), which could read or change the record.";
        case platform::FileRefusal::SeveralNames:
            return named +
                   "is refused: the file has other names (hard links), so writing it would "
                   "change another file too.";
        case platform::FileRefusal::OpenStalled:
            return named + "cannot be created: its open did not end within " +
                   std::to_string(platform::kFileOpenLimitMs / 1000) +
                   " seconds and was cancelled (another program may hold the file, or its "
                   "share does not answer).";
    }
    return named + "cannot be created: " + log_.SystemErrorText(failure.systemError) + " (error " +
           std::to_string(failure.systemError) + ")";
}

void FrmMain::StartUnattended() {
    switch (commandLine_.action) {
        case CommandLine::Action::Run:
            break;
        case CommandLine::Action::ShowUsage:
            window_.ShowMessageBox(UsageText(commandLine_));
            // Nothing was asked for but the usage, and that was given.
            End(ExitCode::AllSent);
        case CommandLine::Action::Bad:
            window_.ShowMessageBox(UsageText(commandLine_));
            End(ExitCode::BadCommandLine);
    }
    if (commandLine_.logFile) {
        const platform::FileOpenFailure failure = record_.Create(*host_, *commandLine_.logFile);
        if (record_.Claimed()) {
            // The time limit passed while the file was opened: its claim ends the run.
            End(ExitCode::LogNotCreated);
        }
        if (!record_.IsOpen()) {
            window_.ShowMessageBox(LogFileProblem(*commandLine_.logFile, failure) +
                                   "\nNothing was sent to any printer.");
            End(ExitCode::LogNotCreated);
        }
        if (!record_.VolumeKeepsOwners()) {
            record_.AddLine(kRecordVolumeWithoutOwnersLine);
        }
    }
}

void FrmMain::TakeRunLock() {
    // A person's run without arguments stays as it is: it takes no lock, and can
    // still meet a run with arguments.
    if (!commandLine_.reportsOutcome) {
        return;
    }
    platform::RunLockAttempt attempt = host_->TakeRunLock(0);
    if (attempt.state == platform::RunLockAttempt::State::Busy) {
        const std::string seconds = std::to_string(kRunLockWaitMs / 1000);
        log_.AppendStatus("Another run of Velkaro holds the run lock; waiting up to " + seconds +
                          " seconds for it");
        log_.ScrollStatusToEnd();
        attempt = host_->TakeRunLock(kRunLockWaitMs);
        if (attempt.state == platform::RunLockAttempt::State::Busy) {
            log_.AppendStatus("The other run still held the run lock after " + seconds +
                              " seconds; nothing was sent");
            log_.ScrollStatusToEnd();
            window_.ShowMessageBox(kRunLockBusyMessage);
            End(ExitCode::AnotherRun);
        }
        if (attempt.state == platform::RunLockAttempt::State::Held) {
            log_.AppendStatus("The other run let go of the run lock; this run holds it now");
            log_.ScrollStatusToEnd();
        }
    }
    if (attempt.state == platform::RunLockAttempt::State::Unavailable) {
        // Two runs at once are what a run was before the lock: better than no run.
        const std::string why = attempt.systemError == 0
                                    ? " failed without an error code"
                                    : " failed: " + log_.SystemErrorText(attempt.systemError) +
                                          " (error " + std::to_string(attempt.systemError) + ")";
        log_.AppendStatus("No run lock: " + attempt.call + why +
                          "; this run goes on without it, and another run may serve the "
                          "printers at the same time");
        log_.ScrollStatusToEnd();
    }
}

bool FrmMain::SendCmmand() {
    channel_.PrimeOverlappedRead();
    const std::string command = BuildPnpOptionCommand();
    const bool sent = writer_.SendFramedCommand(command);
    reader_.ReadPrinterReply();
    return sent;
}

bool FrmMain::AskPnpOption(std::size_t printerIndex, bool ask) {
    // A printer that could not be opened, or did not take the command, is not
    // asked: the question would only fail the same way.
    const SettingAnswer answer = ask ? query_.AskPnpOption() : SettingAnswer{};
    RecordAnswer(printerIndex, answer);
    return answer.kind != SettingAnswer::Kind::NotAsked;
}

void FrmMain::RecordAnswer(std::size_t printerIndex, const SettingAnswer& answer, bool restarted) {
    if (answer.Holds(kPnpOptionWanted)) {
        ++tally_.confirmed;
    }
    record_.Add(kRecordOutcomeMark, PrinterOutcome(printerIndex, answer, restarted));
}

void FrmMain::ServeForRestart(std::size_t printerIndex, const std::string& path, bool opened) {
    // Asked first, as /check does: a printer that already holds zpl is neither
    // changed nor restarted.
    const SettingAnswer before = opened ? query_.AskPnpOption() : SettingAnswer{};
    if (before.Holds(kPnpOptionWanted)) {
        ++tally_.served;
        RecordAnswer(printerIndex, before);
        return;
    }
    const bool sent = SendCmmand();
    const SettingAnswer after = opened && sent ? query_.AskPnpOption() : SettingAnswer{};
    if (!after.Holds(kPnpOptionWanted)) {
        if (opened && sent) {
            ++tally_.served;
        }
        RecordAnswer(printerIndex, after);
        return;
    }
    // Only a value the printer said it holds is worth a restart: the printer is
    // away for some seconds, and a label it was printing is lost.
    log_.AppendStatus("Asking the printer to restart");
    if (!writer_.SendFramedCommand(BuildRestartCommand())) {
        // It holds zpl, but will not show it to the PC before it restarts.
        record_.Add(kRecordOutcomeMark, PrinterOutcome(printerIndex, kOutcomeRestartNotTaken));
        return;
    }
    ++tally_.served;
    // The printer is about to leave the bus; nothing more is sent to it until it
    // is back.
    channel_.ClosePrinterHandles();
    restarted_.push_back({printerIndex, path});
}

void FrmMain::WaitForRestartedPrinters() {
    if (restarted_.empty()) {
        return;
    }
    const std::size_t count = restarted_.size();
    const std::string ofCount = " of " + std::to_string(count);
    log_.AppendStatus("Waiting up to " + std::to_string(kRestartWaitMs / 1000) + " seconds for " +
                      std::to_string(count) + " restarted printer(s) to come back");
    log_.ScrollStatusToEnd();
    // The seam has no clock: the time is counted in pauses, so the wait can only
    // be longer than this by the looks themselves.
    std::vector<bool> back(count, false);
    std::size_t backCount = 0;
    for (std::uint32_t waited = 0; backCount < count && waited < kRestartWaitMs;) {
        devices_.Sleep(kRestartLookMs);
        waited += kRestartLookMs;
        const std::vector<std::string> present = discovery_.PresentPrinterPaths();
        for (std::size_t i = 0; i < count; ++i) {
            if (!back[i] &&
                std::find(present.begin(), present.end(), restarted_[i].path) != present.end()) {
                back[i] = true;
                ++backCount;
            }
        }
        log_.AppendStatus("After " + std::to_string(waited / 1000) + " s: " +
                          std::to_string(backCount) + ofCount + " restarted printer(s) back");
        log_.ScrollStatusToEnd();
        window_.ProcessMessages();
    }
    const std::string notBack =
        "did not come back within " + std::to_string(kRestartWaitMs / 1000) + " seconds";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "Printer  " + std::to_string(restarted_[i].index);
        if (!back[i]) {
            log_.AppendStatus(name + " " + notBack);
            record_.Add(kRecordOutcomeMark, PrinterOutcome(restarted_[i].index, notBack));
            continue;
        }
        log_.AppendStatus(name + " is back");
        const bool opened = channel_.OpenPrinterHandles(restarted_[i].path);
        RecordAnswer(restarted_[i].index, opened ? query_.AskPnpOption() : SettingAnswer{}, true);
    }
    log_.ScrollStatusToEnd();
}

void FrmMain::Unload(std::int16_t& cancel) {
    channel_.ClosePrinterHandles();
    // Leaving cancel at 0 lets the window close, and the run ends with what it
    // has done so far.
    (void)cancel;
    if (commandLine_.reportsOutcome) {
        record_.AddLine(kRecordWindowClosedLine);
        ReportOutcome(tally_.Code());
    }
}

void FrmMain::ReportOutcome(ExitCode code) {
    const OutcomeClaim claim = record_.Finish(code, commandLine_.mode, commandLine_.restart);
    if (!claim.own) {
        // The time limit or an unexpected stop came first: its code and its line
        // stand, and the process must not end before that line is written.
        record_.AwaitLastLine(RunRecord::kLastLineWait);
    }
    window_.SetExitCode(static_cast<std::uint32_t>(claim.code));
}

void FrmMain::End(ExitCode code) {
    if (commandLine_.reportsOutcome) {
        ReportOutcome(code);
    }
    window_.Terminate();
}

}  // namespace velkaro
