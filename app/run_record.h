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

#include <cstdint>
#include <memory>
#include <mutex>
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

class RunRecord {
  public:
    // Creates or replaces the file and writes the first line. Returns why the file
    // cannot be used when it cannot (nothing is written then).
    platform::FileOpenFailure Create(platform::HostServices& host, std::string_view fileName);
    bool IsOpen() const { return file_ != nullptr; }

    // Writes mark + text. A text with line breaks of its own gives one marked line
    // for each of its lines, so every line of the file says where it belongs.
    // Nothing happens while no file is open.
    void Add(std::string_view mark, std::string_view text);
    void AddLine(std::string_view line);
    // The last line, "exit code N: meaning"; the file is then put on the disk.
    void Finish(ExitCode code, RunMode mode = RunMode::Send, bool restart = false);
    // Writes `line` as the last line and puts the file on the disk, from any
    // thread, while the run's thread may be anywhere: nothing is written after
    // it. Waits a moment at most for a line being written; when that does not
    // end, gives up. Returns whether the line was written.
    bool Stop(std::string_view line);
    // Stop with the exit line of `code`, from any thread.
    bool StopWith(ExitCode code) { return Stop(ExitLine(code, RunMode::Send)); }

  private:
    static std::string ExitLine(ExitCode code, RunMode mode, bool restart = false);
    // The caller holds lock_.
    void Write(std::string_view line);

    std::unique_ptr<platform::OutputFile> file_;
    // Each line is written whole, and nothing after the line of Stop.
    std::timed_mutex lock_;
    bool stopped_ = false;
};

}  // namespace velkaro
