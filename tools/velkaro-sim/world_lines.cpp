/*
 * Writes the transcript lines that restate a world: an optional description line, one summary
 * line, one line per interface, one per command-line argument, and an optional log-file-error
 * line. The helpers in the unnamed namespace each reduce one world setting to a short token, such
 * as "none", "process-messages:2" or "0,3", so that every line stays one space-separated record of
 * key=value pairs.
 */
#include "world_lines.h"

#include <string>

#include "transcript_text.h"

namespace velkaro::simrunner {

namespace {

// An action of During::ProcessMessages with index 2 gives "process-messages:2". The final
// "unknown" is reached only when `during` holds a value outside the three enumerators.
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
    // Only the two behaviours that report a size add ':' and reportedSize to the behaviour's name;
    // every other behaviour is written by its name alone.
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
        // Writes the indices joined by commas with no trailing comma, so failingWrites {0, 3}
        // gives "0,3".
        text += (text.empty() ? "" : ",") + std::to_string(index);
    }
    return text;
}

}  // namespace

void WriteWorldLines(std::ostream& out, const World& world) {
    if (!world.description.empty()) {
        out << "world description " << Quoted(world.description) << '\n';
    }
    const auto& simulated = world.simulated;
    // An unset classDevsError is written as "none"; a set one is written as its number.
    out << "world interfaces=" << simulated.interfaces.size() << " class-devs-error="
        << (simulated.classDevsError ? std::to_string(*simulated.classDevsError) : "none")
        << " create-event-failures=" << simulated.createEventFailures
        << " close-window=" << CloseWindowText(world.closeWindow) << '\n';
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& item = simulated.interfaces[i];
        out << "world interface " << i << " flags=" << Hex(item.flags)
            << " detail=" << DetailText(item);
        // An interface with a printer reports its reply count and write failures. One without a
        // printer reports its open error instead, since nothing behind its path can be written to.
        if (item.printer) {
            out << " device=printer replies=" << item.printer->replies.size()
                << " failing-writes=" << FailingWritesText(*item.printer)
                << " write-error=" << item.printer->writeError;
        } else {
            out << " device=none open-error=" << item.openError;
        }
        out << " path=" << Quoted(item.path) << '\n';
    }
    for (std::size_t i = 0; i < world.args.size(); ++i) {
        out << "world arg " << i << ' ' << Quoted(world.args[i]) << '\n';
    }
    // The log-file-error line appears only when the host is set to fail creating a file.
    if (world.host.createFileError) {
        out << "world log-file-error=" << *world.host.createFileError << '\n';
    }
}

}  // namespace velkaro::simrunner
