// The record of an unattended run (/log FILE): a UTF-8 text file with a byte-order
// mark and CR LF line ends, so that Notepad and Windows PowerShell 5.1 read the
// Chinese texts correctly. Each line reaches the file as it happens, so a run
// that is cut short leaves what happened so far.
//
// Its lines: the program's version, the local time and the computer's name; every
// line added to the printer list or the status log and every message box text,
// each marked with where it went; with /verify or /check, each printer's outcome;
// and last the exit code with its meaning, or what stopped the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/exit_code.h"
#include "platform/host_services.h"
#include "printerlink/setting_query.h"

namespace velkaro {

inline constexpr std::string_view kRecordPrinterListMark = "printer list: ";
inline constexpr std::string_view kRecordStatusLogMark = "status log: ";
inline constexpr std::string_view kRecordMessageBoxMark = "message box: ";
// With /verify or /check, one line per printer found: PrinterOutcome's text.
inline constexpr std::string_view kRecordOutcomeMark = "outcome: ";
inline constexpr std::string_view kRecordWindowClosedLine =
    "window closed: the user closed the window during the run";

// "Printer  N: " and what the printer said of its PnP option: "holds zpl",
// "holds" and another value in quotes (shown safely), "no answer", or "not asked"
// (it could not be opened, or did not take the whole command or question). With
// `restarted`, the answer of a printer that came back from its restart, after
// "restarted, ".
std::string PrinterOutcome(std::size_t printerIndex, const SettingAnswer& answer,
                           bool restarted = false);
// "Printer  N: " and what became of the printer otherwise.
std::string PrinterOutcome(std::size_t printerIndex, std::string_view what);
// With /restart: a printer that said it holds zpl but did not take the restart
// command.
inline constexpr std::string_view kOutcomeRestartNotTaken =
    "holds zpl, but did not take the restart command";

// 2026-01-15T09:30:00+01:00
std::string FormatIso8601(const platform::LocalDateTime& time);

// The one claim on how a run ends. The run's end, its time limit and an unexpected
// stop each try it, from whichever thread they come, and only the first succeeds:
// its code is the process's exit code and its line the record's last line.
struct OutcomeClaim {
    // Whether the caller's claim is the one that counts.
    bool own = false;
    // The code the process ends with: the caller's when `own`, otherwise the code
    // of the claim that came first.
    ExitCode code = ExitCode::AllSent;
};

class RunRecord {
  public:
    // How long a claim that lost waits for the winner's last line before the
    // process may end under it.
    static constexpr std::chrono::milliseconds kLastLineWait{5000};

    // Creates or replaces the file and writes the first line. Returns why the file
    // cannot be used when it cannot (nothing is written then). When the outcome is
    // claimed while the file is being opened, the file keeps the first line and
    // the claim's last line, so that no empty record is left behind.
    platform::FileOpenFailure Create(platform::HostServices& host, std::string_view fileName);
    bool IsOpen() const;
    // Whether the open file's volume keeps owners (FAT and exFAT keep none).
    bool VolumeKeepsOwners() const { return file_ == nullptr || file_->VolumeKeepsOwners(); }

    // Writes mark + text. A text with line breaks of its own gives one marked line
    // for each of its lines, so every line of the file says where it belongs.
    // Nothing happens while no file is open, nor once the outcome is claimed.
    void Add(std::string_view mark, std::string_view text);
    void AddLine(std::string_view line);

    // Claims the outcome for `code`, from any thread, without ever waiting.
    OutcomeClaim Claim(ExitCode code);
    // Whether anybody has claimed the outcome.
    bool Claimed() const { return claimed_.load() != kUnclaimed; }
    // The end of the run: claims the outcome for `code` and, when the claim is its
    // own, writes the last line, "exit code N: meaning", and puts the file on the
    // disk. Returns the claim.
    OutcomeClaim Finish(ExitCode code, RunMode mode = RunMode::Send, bool restart = false);
    // After an own claim from any thread while the run's thread may be anywhere:
    // writes `line` as the last line and puts the file on the disk. Waits a moment
    // at most for a line being written; when that does not end, gives up. Returns
    // whether the line was written.
    bool WriteLastLine(std::string_view line);
    // The exit line of `code` as a stop writes it.
    static std::string ExitLine(ExitCode code, RunMode mode = RunMode::Send, bool restart = false);
    // Claims the outcome for `code` and, when the claim is its own, writes `line`
    // last, from any thread. Returns the claim.
    OutcomeClaim Stop(std::string_view line, ExitCode code);
    // Stop with the exit line of `code`.
    OutcomeClaim StopWith(ExitCode code) { return Stop(ExitLine(code), code); }
    // After a claim that was not its own: waits at most `wait` until the claim's
    // last line is written, or given up, so that the process does not end under it.
    void AwaitLastLine(std::chrono::milliseconds wait);
    // How something that ends the run early from another thread (its time limit,
    // an unexpected stop) ends it: it claims the outcome with `code`, and writes
    // `line` last when the claim is its own; otherwise it waits at most
    // kLastLineWait for the last line of the claim that came first.
    platform::Ending EndingWith(ExitCode code, std::string line);

  private:
    static constexpr std::uint32_t kUnclaimed = 0xFFFFFFFFU;
    // The caller holds lock_; nothing is written once the outcome is claimed.
    void Write(std::string_view line);
    // The caller holds lock_ and owns the claim.
    void WriteLast(std::string_view line);
    void MarkLastLineDone(bool written = false);

    std::unique_ptr<platform::OutputFile> file_;
    // Each line is written whole, and nothing after the last line.
    mutable std::timed_mutex lock_;
    std::atomic<std::uint32_t> claimed_{kUnclaimed};
    // While the file is being opened (under lock_): the last line a claim could not
    // write yet, for Create to write once the file is there.
    bool creating_ = false;
    std::optional<std::string> pendingLastLine_;
    std::mutex doneLock_;
    std::condition_variable done_;
    bool lastLineDone_ = false;
    bool lastLineWritten_ = false;
};

}  // namespace velkaro
