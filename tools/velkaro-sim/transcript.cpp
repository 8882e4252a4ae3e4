/*
 * Writes the line-based text transcript of one finished run, in one of two forms chosen by
 * TranscriptOptions. The comparable form keeps what the program's visible output and the printers
 * themselves show: list texts, message-box texts, the bytes each printer received, the log file
 * with its header's time and computer masked, and the exit code. The full form adds the window
 * layout and events, list selection, per-write, per-read and per-restart printer records with
 * times, optionally the device calls, the run's times, its ending flags and the simulation's
 * violations. The helpers only read from the run; WriteTranscript fixes the order of the sections,
 * and both forms end with "end".
 */
#include "transcript.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frm_main.h"
#include "statuslog/status_log.h"
#include "world/transcript_text.h"

namespace velkaro::scenario {

using worlds::Hex;
using worlds::HexBytes;
using worlds::Quoted;
using worlds::QuotedBytes;
using worlds::World;
using worlds::WriteSettings;
using worlds::WriteWorldLines;

namespace {

std::string_view YesNo(bool value) { return value ? "yes" : "no"; }

// A time becomes its count with the unit, so 1500 is written as "1500ms".
std::string Ms(std::uint64_t ms) { return std::to_string(ms) + "ms"; }

// The return after the switch covers a value outside the listed enumerators, which no case returns
// for.
std::string_view ReadEndName(sim::ReadEnd end) {
    switch (end) {
        case sim::ReadEnd::Immediate:
            return "immediate";
        case sim::ReadEnd::Completed:
            return "completed";
        case sim::ReadEnd::Failed:
            return "failed";
        case sim::ReadEnd::Cancelled:
            return "cancelled";
        case sim::ReadEnd::Closed:
            return "closed";
        case sim::ReadEnd::HungUp:
            return "hung-up";
        case sim::ReadEnd::Removed:
            return "removed";
        case sim::ReadEnd::StillPending:
            return "still-pending";
    }
    return "unknown";
}

// One line for the window, one for the message-box caption, then one per control; any kind other
// than ListBox is written as label.
void WriteLayout(std::ostream& out, const platform::FormLayout& layout) {
    out << "layout window client-width=" << layout.clientWidth
        << " client-height=" << layout.clientHeight << " min-button=" << YesNo(layout.minButton)
        << " max-button=" << YesNo(layout.maxButton) << " caption=" << Quoted(layout.caption)
        << '\n';
    out << "layout message-box-caption=" << Quoted(layout.appTitle) << '\n';
    for (const auto& control : layout.controls) {
        out << "layout control " << control.name
            << " kind=" << (control.kind == platform::ControlKind::ListBox ? "list-box" : "label")
            << " left=" << control.left << " top=" << control.top << " width=" << control.width
            << " height=" << control.height << " tab-index=" << control.tabIndex
            << " text=" << Quoted(control.text) << '\n';
    }
}

// One line per recorded window event, with its position in twips as recorded and its visibility.
void WriteWindowEvents(std::ostream& out, const sim::RecordingWindow& window) {
    for (const auto& event : window.Events()) {
        out << "window " << event.what << " top=" << event.topTwips << " left=" << event.leftTwips
            << ' ' << (event.visible ? "visible" : "hidden") << '\n';
    }
}

void WriteList(std::ostream& out, const sim::RecordingWindow& window, std::string_view name,
               bool comparable) {
    // Without a created window there is no list to ask for, so the section says so instead of
    // calling List.
    if (!window.Created()) {
        out << name << " (window never created)\n";
        return;
    }
    const auto& list = window.List(name);
    out << name << " lines=" << list.lines.size();
    // The comparable form keeps only the line count and the texts.
    if (!comparable) {
        out << " selected=" << list.selected << " refreshes=" << list.refreshes;
    }
    out << '\n';
    for (std::size_t i = 0; i < list.lines.size(); ++i) {
        out << name << ' ' << i << ' ' << Quoted(list.lines[i]) << '\n';
    }
    // The selected line is echoed only when the index lies inside the list; a negative index, or
    // one at or past the line count, writes nothing.
    if (!comparable && list.selected >= 0 &&
        static_cast<std::size_t>(list.selected) < list.lines.size()) {
        out << name << " selected " << list.selected << ' '
            << Quoted(list.lines[static_cast<std::size_t>(list.selected)]) << '\n';
    }
}

// The comparable form keeps only each box's text; the full form writes its time, buttons, icon and
// caption on a line before the text.
void WriteMessageBoxes(std::ostream& out, const sim::RecordingWindow& window, bool comparable) {
    const auto& boxes = window.MessageBoxes();
    out << "message-boxes count=" << boxes.size() << '\n';
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = boxes[i];
        if (comparable) {
            out << "message-box " << i << " text=" << Quoted(box.text) << '\n';
            continue;
        }
        out << "message-box " << i << " at=" << Ms(box.atMs) << " buttons=" << box.buttons
            << " icon=" << box.icon << " caption=" << Quoted(box.caption) << '\n';
        out << "message-box " << i << " text=" << Quoted(box.text) << '\n';
    }
}

// The simulation keeps one log per interface with a printer, in bus order.
std::vector<std::size_t> PrinterInterfaces(const worlds::WorldSetup& simulated) {
    // The p-th index here is paired with the p-th printer log; printers on interfaces 0 and 2 give
    // {0, 2}.
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        if (simulated.interfaces[i].printer) {
            indices.push_back(i);
        }
    }
    return indices;
}

// What a printer itself can tell about a run: how often it was opened, every byte
// that reached it, and how many of its bytes the program read.
void WriteComparablePrinters(std::ostream& out, const World& world,
                             const sim::SimDevices& devices) {
    const auto& printers = devices.Printers();
    const auto interfaces = PrinterInterfaces(world.simulated);
    out << "printers count=" << printers.size() << '\n';
    for (std::size_t p = 0; p < printers.size(); ++p) {
        const auto& log = printers[p];
        // All writes are joined, so how the program split its output into write calls does not
        // show in this form.
        std::vector<std::uint8_t> received;
        for (const auto& write : log.writes) {
            received.insert(received.end(), write.bytes.begin(), write.bytes.end());
        }
        std::uint64_t readBytes = 0;
        for (const auto& read : log.reads) {
            readBytes += read.bytes;
        }
        const std::string prefix = "printer " + std::to_string(p);
        // A log with no matching entry in the interface list is written as interface 0.
        out << prefix << " interface=" << (p < interfaces.size() ? interfaces[p] : 0)
            << " opens=" << log.opens << " path=" << Quoted(log.path) << '\n';
        out << prefix << " received bytes=" << received.size() << " hex=" << HexBytes(received)
            << '\n';
        out << prefix << " received text=" << QuotedBytes(received) << '\n';
        out << prefix << " read bytes=" << readBytes << '\n';
        // Only the number of restarts and returns: their times are the engine's own.
        if (!log.restarts.empty()) {
            // back counts only the restarts whose return time is set.
            out << prefix << " restarts=" << log.restarts.size() << " back="
                << std::count_if(log.restarts.begin(), log.restarts.end(),
                                 [](const auto& restart) { return restart.backAt.has_value(); })
                << '\n';
        }
        WriteSettings(out, prefix, log.settings);
    }
}

void WritePrinters(std::ostream& out, const World& world, const sim::SimDevices& devices) {
    const auto& printers = devices.Printers();
    const auto interfaces = PrinterInterfaces(world.simulated);
    out << "printers count=" << printers.size() << '\n';
    for (std::size_t p = 0; p < printers.size(); ++p) {
        const auto& log = printers[p];
        out << "printer " << p << " interface=";
        // The index is written only when that interface's path matches the log's path; any other
        // pairing is written as '?'.
        if (p < interfaces.size() && world.simulated.interfaces[interfaces[p]].path == log.path) {
            out << interfaces[p];
        } else {
            out << '?';
        }
        out << " opens=" << log.opens << " writes=" << log.writes.size()
            << " reads=" << log.reads.size() << " path=" << Quoted(log.path) << '\n';
        for (std::size_t w = 0; w < log.writes.size(); ++w) {
            const auto& write = log.writes[w];
            const std::string prefix =
                "printer " + std::to_string(p) + " write " + std::to_string(w);
            out << prefix << " handle=" << Hex(write.handle) << " requested=" << write.requested
                << " received=" << write.bytes.size()
                << " result=" << (write.succeeded ? "ok" : "failed") << '\n';
            out << prefix << " hex=" << HexBytes(write.bytes) << '\n';
            out << prefix << " text=" << QuotedBytes(write.bytes) << '\n';
        }
        for (std::size_t r = 0; r < log.reads.size(); ++r) {
            const auto& read = log.reads[r];
            // A read that is still pending has no end time and is written with "-".
            out << "printer " << p << " read " << r << " end=" << ReadEndName(read.end)
                << " bytes=" << read.bytes << " started=" << Ms(read.startedAtMs) << " ended="
                << (read.end == sim::ReadEnd::StillPending ? std::string("-") : Ms(read.endedAtMs))
                << '\n';
        }
        for (std::size_t r = 0; r < log.restarts.size(); ++r) {
            const auto& restart = log.restarts[r];
            // A restart's leave and return times may be absent; each missing one is written as
            // "-".
            const auto at = [](const std::optional<std::uint64_t>& ms) {
                return ms ? Ms(*ms) : std::string("-");
            };
            out << "printer " << p << " restart " << r << " command=" << Ms(restart.commandAt)
                << " left=" << at(restart.leftAt) << " back=" << at(restart.backAt) << '\n';
        }
        WriteSettings(out, "printer " + std::to_string(p), log.settings);
    }
}

// The log's first line names the local time and the computer, which differ
// between engines and runs; the comparable transcript keeps only the version.
std::string ComparableLogHeader(std::string_view line) {
    constexpr std::string_view kRunAt = ", run at ";
    const std::size_t at = line.find(kRunAt);
    // A line without the marker is kept whole; otherwise everything from the first ", run at " on
    // is replaced by fixed text.
    if (at == std::string_view::npos) {
        return std::string(line);
    }
    return std::string(line.substr(0, at)) + ", run at (time) on (computer)";
}

// The record a run with /log wrote, line by line once its byte-order mark and
// CR LF line ends are taken off; bom and crlf say whether they were there.
void WriteLogFile(std::ostream& out, const sim::SimHost& host, bool comparable) {
    // Only the first file the host recorded is written, as the log.
    if (host.Files().empty()) {
        out << "log-file none\n";
        return;
    }
    const sim::SimFile& file = host.Files().front();
    // The UTF-8 byte-order mark, taken off only when it opens the file.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string_view rest = file.bytes;
    const bool bom = rest.substr(0, kBom.size()) == kBom;
    if (bom) {
        rest.remove_prefix(kBom.size());
    }
    std::vector<std::string_view> lines;
    bool crlf = true;
    // Each CR LF ends a line, and a file ending in CR LF gives no empty last line; "a\r\nb" gives
    // the lines a and b with crlf=no, and an empty file gives no lines with crlf=yes.
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            crlf = false;  // the last line has no line end
            break;
        }
        rest.remove_prefix(end + 2);
    }
    // A lone CR or LF inside a line also clears crlf, since it was not split there.
    for (const auto line : lines) {
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            crlf = false;
        }
    }
    out << "log-file lines=" << lines.size() << " bom=" << YesNo(bom) << " crlf=" << YesNo(crlf);
    // The flush count is kept out of the comparable form.
    if (!comparable) {
        out << " flushes=" << file.flushes;
    }
    out << " path=" << Quoted(file.name) << '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first line, the header, is masked, and only in the comparable form.
        out << "log-file " << i << ' '
            << Quoted(comparable && i == 0 ? ComparableLogHeader(lines[i]) : std::string(lines[i]))
            << '\n';
    }
}

void WriteProcess(std::ostream& out, const sim::RecordingWindow& window) {
    out << "process exit-code=" << window.ExitCode()
        << " window-shown=" << YesNo(window.EverShown()) << '\n';
}

// One line per recorded device call in order, with its arguments joined by commas or "(none)", and
// its text only when there is some.
void WriteCalls(std::ostream& out, const sim::SimDevices& devices) {
    const auto& calls = devices.Calls();
    out << "calls count=" << calls.size() << '\n';
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        out << "call " << i << ' ' << call.name << " args=";
        if (call.args.empty()) {
            out << "(none)";
        }
        for (std::size_t a = 0; a < call.args.size(); ++a) {
            out << (a == 0 ? "" : ",") << call.args[a];
        }
        if (!call.text.empty()) {
            out << " text=" << Quoted(call.text);
        }
        out << '\n';
    }
}

}  // namespace

void WriteTranscript(std::ostream& out, const World& world, const sim::SimRun& run,
                     const TranscriptOptions& options) {
    const sim::SimDevices& devices = run.devices;
    const sim::RecordingWindow& window = run.window;
    const sim::SimHost& host = run.host;
    // The comparable form has its own header in place of the versioned one and leaves out the
    // layout, window events, calls, times, ending flags and violations.
    if (options.comparable) {
        out << kComparableHeader << '\n';
        WriteWorldLines(out, world);
        WriteList(out, window, kPrinterList, true);
        WriteList(out, window, kStatusList, true);
        WriteMessageBoxes(out, window, true);
        WriteComparablePrinters(out, world, devices);
        WriteLogFile(out, host, true);
        WriteProcess(out, window);
        // The abort line appears only when the run caught an exception, so a normal run's
        // transcript has none.
        if (run.abortedBy) {
            out << "run aborted " << Quoted(*run.abortedBy) << '\n';
        }
        out << "end\n";
        return;
    }
    out << "velkaro-sim transcript " << kTranscriptVersion << '\n';
    WriteWorldLines(out, world);
    // The layout is asked for only once the window exists.
    if (window.Created()) {
        WriteLayout(out, window.Layout());
    } else {
        out << "layout (window never created)\n";
    }
    WriteWindowEvents(out, window);
    WriteList(out, window, kPrinterList, false);
    WriteList(out, window, kStatusList, false);
    WriteMessageBoxes(out, window, false);
    WritePrinters(out, world, devices);
    WriteLogFile(out, host, false);
    if (options.withCalls) {
        WriteCalls(out, devices);
    }
    // Both times are taken by SimRun::Run at its start and end, so elapsed is the run's simulated
    // duration.
    out << "time start=" << Ms(run.startMs) << " end=" << Ms(run.endMs)
        << " elapsed=" << Ms(run.endMs - run.startMs) << '\n';
    if (run.abortedBy) {
        out << "run aborted " << Quoted(*run.abortedBy) << '\n';
    }
    // unload is yes as soon as the window counted at least one unload.
    out << "run terminated=" << YesNo(window.Terminated())
        << " unload=" << YesNo(window.UnloadCount() > 0)
        << " window-closed=" << YesNo(window.Closed()) << '\n';
    WriteProcess(out, window);
    // Every violation the devices recorded is listed by index after its count.
    const auto& violations = devices.Violations();
    out << "violations count=" << violations.size() << '\n';
    for (std::size_t i = 0; i < violations.size(); ++i) {
        out << "violation " << i << ' ' << Quoted(violations[i]) << '\n';
    }
    out << "end\n";
}

}  // namespace velkaro::scenario
