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
    AddOutcome(printerIndex, PrinterOutcome(printerIndex, answer, restarted));
}

void FrmMain::AddOutcome(std::size_t printerIndex, std::string line) {
    if (commandLine_.restart) {
        heldOutcomes_.emplace_back(printerIndex, std::move(line));
        return;
    }
    record_.Add(kRecordOutcomeMark, line);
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
        AddOutcome(printerIndex, PrinterOutcome(printerIndex, kOutcomeRestartNotTaken));
        return;
    }
    ++tally_.served;
    // The printer is about to leave the bus; nothing more is sent to it until it
    // is back.
    channel_.ClosePrinterHandles();
    // Only a run with arguments takes /restart, and it always has a host.
    lastRestartMs_ = host_->NowMs();
    restarted_.push_back({printerIndex, path});
}

void FrmMain::WaitForRestartedPrinters() {
    using Seen = RestartedPrinter::Seen;
    if (!restarted_.empty()) {
        const std::size_t count = restarted_.size();
        log_.AppendStatus("Waiting up to " + std::to_string(kRestartWaitMs / 1000) +
                          " seconds for " + std::to_string(count) +
                          " restarted printer(s) to come back");
        log_.ScrollStatusToEnd();
        const std::uint64_t start = host_->NowMs();
        const std::uint64_t deadline = lastRestartMs_ + kRestartWaitMs;
        std::uint64_t secondsShown = 0;
        std::string lastShown;
        const auto progress = [&] {
            const auto back = std::count_if(
                restarted_.begin(), restarted_.end(),
                [](const auto& p) { return p.seen == Seen::Back || p.seen == Seen::Answered; });
            return std::to_string(back) + " of " + std::to_string(count) +
                   " restarted printer(s) back";
        };
        const auto settled = [this] {
            return std::all_of(restarted_.begin(), restarted_.end(),
                               [](const auto& p) { return p.seen == Seen::Answered; });
        };
        while (!settled() && host_->NowMs() < deadline) {
            devices_.Sleep(kRestartLookMs);
            const UsbDiscovery::PrinterLook look = discovery_.LookForPrinters();
            if (look.error) {
                // Neither gone nor back: a failed look saw nothing.
                log_.AppendStatus(
                    "Looking for the printers failed: " + log_.SystemErrorText(*look.error) +
                    " (error " + std::to_string(*look.error) + ")");
            }
            for (RestartedPrinter& printer : restarted_) {
                if (look.error) {
                    break;
                }
                const bool present = std::find(look.paths.begin(), look.paths.end(),
                                               printer.path) != look.paths.end();
                if (printer.seen == Seen::Present && !present) {
                    printer.seen = Seen::Gone;
                } else if (printer.seen == Seen::Gone && present) {
                    printer.seen = Seen::Back;
                    printer.nextTryMs = host_->NowMs();
                    log_.AppendStatus("Printer  " + std::to_string(printer.index) + " is back");
                }
            }
            for (RestartedPrinter& printer : restarted_) {
                if (printer.seen == Seen::Back && host_->NowMs() >= printer.nextTryMs &&
                    host_->NowMs() < deadline) {
                    if (AskRestartedPrinter(printer)) {
                        printer.seen = Seen::Answered;
                    } else {
                        printer.nextTryMs = host_->NowMs() + kRestartRetryMs;
                    }
                }
            }
            // One line a second, however often the run looks.
            const std::uint64_t seconds = (host_->NowMs() - start) / 1000;
            if (seconds > secondsShown) {
                secondsShown = seconds;
                lastShown = progress();
                log_.AppendStatus("After " + std::to_string(seconds) + " s: " + lastShown);
                log_.ScrollStatusToEnd();
                window_.ProcessMessages();
            }
        }
        if (progress() != lastShown) {
            log_.AppendStatus("After " + std::to_string((host_->NowMs() - start) / 1000) +
                              " s: " + progress());
        }
        for (const RestartedPrinter& printer : restarted_) {
            RecordRestartOutcome(printer);
        }
        log_.ScrollStatusToEnd();
    }
    WriteHeldOutcomes();
}

void FrmMain::WriteHeldOutcomes() {
    // Every outcome follows the wait, in printer order, whichever printers restarted.
    std::stable_sort(heldOutcomes_.begin(), heldOutcomes_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, line] : heldOutcomes_) {
        record_.Add(kRecordOutcomeMark, line);
    }
    heldOutcomes_.clear();
}

bool FrmMain::AskRestartedPrinter(RestartedPrinter& printer) {
    printer.opened = channel_.OpenPrinterHandles(printer.path);
    printer.answer = printer.opened ? query_.AskPnpOption() : SettingAnswer{};
    return printer.answer.kind == SettingAnswer::Kind::Value;
}

void FrmMain::RecordRestartOutcome(const RestartedPrinter& printer) {
    using Seen = RestartedPrinter::Seen;
    const std::string name = "Printer  " + std::to_string(printer.index);
    const std::string within = " within " + std::to_string(kRestartWaitMs / 1000) + " seconds";
    switch (printer.seen) {
        case Seen::Present: {
            // The PC never saw it go, so it may still show its old identity.
            const std::string what = "did not leave the bus" + within;
            log_.AppendStatus(name + " " + what);
            AddOutcome(printer.index, PrinterOutcome(printer.index, "holds zpl, but " + what));
            return;
        }
        case Seen::Gone: {
            const std::string what = "did not come back" + within;
            log_.AppendStatus(name + " " + what);
            AddOutcome(printer.index, PrinterOutcome(printer.index, what));
            return;
        }
        case Seen::Back:
            if (!printer.opened) {
                // As on the first pass: a printer that cannot be opened was not served.
                log_.AppendStatus(name + " is back, but could not be opened" + within);
                --tally_.served;
            }
            break;
        case Seen::Answered:
            break;
    }
    RecordAnswer(printer.index, printer.answer, true);
}

void FrmMain::Unload(std::int16_t& cancel) {
    channel_.ClosePrinterHandles();
    // Leaving cancel at 0 lets the window close, and the run ends with what it
    // has done so far.
    (void)cancel;
    if (commandLine_.reportsOutcome) {
        WriteHeldOutcomes();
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
