#include "transcript.h"

#include <array>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "app/frm_main.h"
#include "statuslog/status_log.h"

namespace velkaro::simrunner {

namespace {

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

std::string HexByte(std::uint8_t byte) {
    return {kHexDigits[static_cast<std::size_t>(byte >> 4U)],
            kHexDigits[static_cast<std::size_t>(byte & 0xFU)]};
}

std::string Hex(std::uint64_t value) {
    if (value == 0) {
        return "0x0";
    }
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), kHexDigits[static_cast<std::size_t>(value & 0xFU)]);
        value >>= 4U;
    }
    return "0x" + digits;
}

// Between bars, so blank lines and trailing blanks stay visible. Control characters
// (a NUL left in a path, a stray line break) would be invisible or break the
// one-record-per-line layout, so they become <XX>.
std::string Quoted(std::string_view text) {
    std::string shown = "|";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "<" + HexByte(byte) + ">";
        } else {
            shown += c;
        }
    }
    return shown + "|";
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes) {
    std::string shown = "|";
    for (const auto byte : bytes) {
        if (byte < 0x20 || byte >= 0x7F) {
            shown += "<" + HexByte(byte) + ">";
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown + "|";
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return "(none)";
    }
    std::string shown;
    for (const auto byte : bytes) {
        if (!shown.empty()) {
            shown += ' ';
        }
        shown += HexByte(byte);
    }
    return shown;
}

std::string_view YesNo(bool value) { return value ? "yes" : "no"; }

std::string Ms(std::uint64_t ms) { return std::to_string(ms) + "ms"; }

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
        case sim::ReadEnd::StillPending:
            return "still-pending";
    }
    return "unknown";
}

std::string CloseWindowText(const CloseWindowAction& action) {
    switch (action.during) {
        case CloseWindowAction::During::Never:
            return "none";
        case CloseWindowAction::During::ProcessMessages:
            return "process-messages:" + std::to_string(action.index);
        case CloseWindowAction::During::MessageBox:
            return "message-box:" + std::to_string(action.index);
    }
    return "unknown";
}

std::string DetailText(const sim::InterfaceSpec& item) {
    std::string text(DetailBehaviourName(item.detail));
    if (item.detail == sim::DetailBehaviour::ReportsSize ||
        item.detail == sim::DetailBehaviour::FetchReportsOtherSize) {
        text += ":" + std::to_string(item.reportedSize);
    }
    return text;
}

std::string FailingWritesText(const sim::PrinterSpec& printer) {
    if (printer.failingWrites.empty()) {
        return "none";
    }
    std::string text;
    for (const auto index : printer.failingWrites) {
        text += (text.empty() ? "" : ",") + std::to_string(index);
    }
    return text;
}

std::string CallsText(const std::map<std::uint32_t, std::uint32_t>& calls) {
    if (calls.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& [index, value] : calls) {
        text += (text.empty() ? "" : ",") + std::to_string(index) + ":" + std::to_string(value);
    }
    return text;
}

std::string_view UnplugName(sim::Unplug unplug) {
    switch (unplug) {
        case sim::Unplug::Never:
            return "never";
        case sim::Unplug::BeforeOpen:
            return "before-open";
        case sim::Unplug::AfterWrite:
            return "after-write";
    }
    return "unknown";
}

// The failures a world scripts, on lines of their own that only such worlds have.
void WriteScriptedFailures(std::ostream& out, const sim::WorldSpec& simulated) {
    if (!simulated.failingWaits.empty() || !simulated.failingCancels.empty() ||
        !simulated.failingCloses.empty()) {
        out << "world failing-waits=" << CallsText(simulated.failingWaits)
            << " failing-cancels=" << CallsText(simulated.failingCancels)
            << " failing-closes=" << CallsText(simulated.failingCloses) << '\n';
    }
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& printer = simulated.interfaces[i].printer;
        if (!printer) {
            continue;
        }
        if (!printer->shortWrites.empty() || !printer->failingReads.empty() ||
            printer->unplugged != sim::Unplug::Never) {
            out << "world interface " << i << " short-writes=" << CallsText(printer->shortWrites)
                << " failing-reads=" << CallsText(printer->failingReads)
                << " unplugged=" << UnplugName(printer->unplugged) << '\n';
        }
        for (std::size_t r = 0; r < printer->replies.size(); ++r) {
            const auto& reply = printer->replies[r];
            if (reply.error || reply.atWaitTimeout) {
                out << "world interface " << i << " reply " << r
                    << " error=" << (reply.error ? std::to_string(*reply.error) : "none")
                    << " arrives="
                    << (reply.atWaitTimeout ? "as-the-wait-times-out"
                                            : std::to_string(reply.delayMs) + "ms")
                    << '\n';
            }
        }
    }
}

void WriteWorld(std::ostream& out, const World& world) {
    if (!world.description.empty()) {
        out << "world description " << Quoted(world.description) << '\n';
    }
    const auto& simulated = world.simulated;
    out << "world interfaces=" << simulated.interfaces.size() << " class-devs-error="
        << (simulated.classDevsError ? std::to_string(*simulated.classDevsError) : "none")
        << " create-event-failures=" << simulated.createEventFailures
        << " close-window=" << CloseWindowText(world.closeWindow) << '\n';
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& item = simulated.interfaces[i];
        out << "world interface " << i << " flags=" << Hex(item.flags)
            << " detail=" << DetailText(item);
        if (item.printer) {
            out << " device=printer replies=" << item.printer->replies.size()
                << " failing-writes=" << FailingWritesText(*item.printer)
                << " write-error=" << item.printer->writeError;
        } else {
            out << " device=none open-error=" << item.openError;
        }
        out << " path=" << Quoted(item.path) << '\n';
    }
    WriteScriptedFailures(out, simulated);
}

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

void WriteWindowEvents(std::ostream& out, const sim::RecordingWindow& window) {
    for (const auto& event : window.Events()) {
        out << "window " << event.what << " top=" << event.topTwips << " left=" << event.leftTwips
            << ' ' << (event.visible ? "visible" : "hidden") << '\n';
    }
}

void WriteList(std::ostream& out, const sim::RecordingWindow& window, std::string_view name) {
    if (!window.Created()) {
        out << name << " (window never created)\n";
        return;
    }
    const auto& list = window.List(name);
    out << name << " lines=" << list.lines.size() << " selected=" << list.selected
        << " refreshes=" << list.refreshes << '\n';
    for (std::size_t i = 0; i < list.lines.size(); ++i) {
        out << name << ' ' << i << ' ' << Quoted(list.lines[i]) << '\n';
    }
    if (list.selected >= 0 && static_cast<std::size_t>(list.selected) < list.lines.size()) {
        out << name << " selected " << list.selected << ' '
            << Quoted(list.lines[static_cast<std::size_t>(list.selected)]) << '\n';
    }
}

void WriteMessageBoxes(std::ostream& out, const sim::RecordingWindow& window) {
    const auto& boxes = window.MessageBoxes();
    out << "message-boxes count=" << boxes.size() << '\n';
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& box = boxes[i];
        out << "message-box " << i << " at=" << Ms(box.atMs) << " buttons=" << box.buttons
            << " icon=" << box.icon << " caption=" << Quoted(box.caption) << '\n';
        out << "message-box " << i << " text=" << Quoted(box.text) << '\n';
    }
}

// The simulation keeps one log per interface with a printer, in bus order.
std::vector<std::size_t> PrinterInterfaces(const sim::WorldSpec& simulated) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        if (simulated.interfaces[i].printer) {
            indices.push_back(i);
        }
    }
    return indices;
}

void WritePrinters(std::ostream& out, const World& world, const sim::SimDevices& devices) {
    const auto& printers = devices.Printers();
    const auto interfaces = PrinterInterfaces(world.simulated);
    out << "printers count=" << printers.size() << '\n';
    for (std::size_t p = 0; p < printers.size(); ++p) {
        const auto& log = printers[p];
        out << "printer " << p << " interface=";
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
            out << "printer " << p << " read " << r << " end=" << ReadEndName(read.end)
                << " bytes=" << read.bytes << " started=" << Ms(read.startedAtMs) << " ended="
                << (read.end == sim::ReadEnd::StillPending ? std::string("-") : Ms(read.endedAtMs))
                << '\n';
        }
    }
}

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

void WriteTranscript(std::ostream& out, const World& world, const sim::SimDevices& devices,
                     const sim::RecordingWindow& window, const RunOutcome& outcome,
                     const TranscriptOptions& options) {
    out << "velkaro-sim transcript " << kTranscriptVersion << '\n';
    WriteWorld(out, world);
    if (window.Created()) {
        WriteLayout(out, window.Layout());
    } else {
        out << "layout (window never created)\n";
    }
    WriteWindowEvents(out, window);
    WriteList(out, window, kPrinterList);
    WriteList(out, window, kStatusList);
    WriteMessageBoxes(out, window);
    WritePrinters(out, world, devices);
    if (options.withCalls) {
        WriteCalls(out, devices);
    }
    out << "time start=" << Ms(outcome.startMs) << " end=" << Ms(outcome.endMs)
        << " elapsed=" << Ms(outcome.endMs - outcome.startMs) << '\n';
    if (outcome.abortedBy) {
        out << "run aborted " << Quoted(*outcome.abortedBy) << '\n';
    }
    out << "run terminated=" << YesNo(window.Terminated())
        << " unload=" << YesNo(window.UnloadCount() > 0)
        << " window-closed=" << YesNo(window.Closed()) << '\n';
    const auto& violations = devices.Violations();
    out << "violations count=" << violations.size() << '\n';
    for (std::size_t i = 0; i < violations.size(); ++i) {
        out << "violation " << i << ' ' << Quoted(violations[i]) << '\n';
    }
    out << "end\n";
}

}  // namespace velkaro::simrunner
