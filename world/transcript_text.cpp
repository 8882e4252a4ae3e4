/*
 * Turns a World into transcript lines and supplies the quoting that keeps any text or byte string
 * on one line. WriteWorldLines writes one fixed summary line and one line per interface. It then
 * adds optional lines only for values that differ from a World's defaults, and finishes with
 * WriteScriptedFailures, which adds lines only for the failures a world scripts. Small helpers
 * turn enums, sets and maps into fixed words or ascending comma lists, with "none" for empty, so
 * equal worlds always give equal text. WriteSettings is also exposed for other writers and is used
 * here for printer settings.
 */
#include "world/transcript_text.h"

#include <cstddef>
#include <map>
#include <set>

#include "world/hex.h"
#include "world/world_values.h"

namespace velkaro::worlds {

namespace {

// The text between bars, each byte that `hidden` picks written as <XX>.
template <typename Hidden>
std::string QuotedWith(std::string_view text, Hidden hidden) {
    // Starts with the opening bar and appends bytes in order, so an empty text gives "||".
    std::string shown = "|";
    for (const char c : text) {
        // The cast makes bytes above 0x7F compare as 128..255 rather than as negative chars, which
        // the predicates' range tests rely on.
        const auto byte = static_cast<unsigned char>(c);
        if (hidden(byte)) {
            shown += "<" + HexByte(byte) + ">";
        } else {
            shown += c;
        }
    }
    return shown + "|";
}

}  // namespace

// Between bars, so blank lines and trailing blanks stay visible. Control characters
// (a NUL left in a path, a stray line break) would be invisible or break the
// one-record-per-line layout, so they become <XX>.
std::string Quoted(std::string_view text) {
    // Hides only C0 controls and DEL, so bytes 0x80 and above pass through as they are.
    return QuotedWith(text, [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; });
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(std::span<const std::uint8_t> bytes) {
    // Views the bytes as chars and forwards them to the string_view overload, so both overloads
    // quote alike.
    return QuotedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string QuotedBytes(std::string_view bytes) {
    // Differs from Quoted only in also hiding 0x7F through 0xFF: a byte 0xC3 is written raw by
    // Quoted but as <XX> here.
    return QuotedWith(bytes, [](unsigned char byte) { return byte < 0x20 || byte >= 0x7F; });
}

namespace {

// Adds the index to the moment, so MessageBox with index 2 gives "message-box:2".
std::string CloseWindowText(const CloseWindowAction& action) {
    switch (action.during) {
        case CloseWindowAction::During::Never:
            return "none";
        case CloseWindowAction::During::ProcessMessages:
            return "process-messages:" + std::to_string(action.index);
        case CloseWindowAction::During::MessageBox:
            return "message-box:" + std::to_string(action.index);
    }
    // Reached only for a value outside the three named enumerators.
    return "unknown";
}

std::string DetailText(const InterfaceSetup& item) {
    std::string text(DetailBehaviourName(item.detail));
    // Only these two behaviours carry a size, so ReportsSize with reportedSize 3 gives the
    // behaviour's name followed by ":3".
    if (item.detail == DetailBehaviour::ReportsSize ||
        item.detail == DetailBehaviour::FetchReportsOtherSize) {
        text += ":" + std::to_string(item.reportedSize);
    }
    return text;
}

std::string NumbersText(const std::set<std::uint32_t>& numbers) {
    if (numbers.empty()) {
        return "none";
    }
    std::string text;
    // A std::set iterates in ascending order, so {5, 1, 3} gives "1,3,5". The comma is skipped
    // while text is still empty, which happens only before the first number.
    for (const auto number : numbers) {
        text += (text.empty() ? "" : ",") + std::to_string(number);
    }
    return text;
}

std::string FailingWritesText(const PrinterSetup& printer) {
    return NumbersText(printer.failingWrites);
}

std::string LateCancelText(const PrinterSetup& printer) {
    // cancelNeverEnds takes precedence over lateCancelMs. Otherwise lateCancelMs 300 gives
    // "300ms", and no value gives "none".
    if (printer.cancelNeverEnds) {
        return "never";
    }
    return printer.lateCancelMs ? std::to_string(*printer.lateCancelMs) + "ms" : "none";
}

std::string CallsText(const std::map<std::uint32_t, std::uint32_t>& calls) {
    if (calls.empty()) {
        return "none";
    }
    std::string text;
    // Entries come in ascending index order, so {2: 31, 0: 5} gives "0:5,2:31".
    for (const auto& [index, value] : calls) {
        text += (text.empty() ? "" : ",") + std::to_string(index) + ":" + std::to_string(value);
    }
    return text;
}

std::string_view UnplugName(Unplug unplug) {
    switch (unplug) {
        case Unplug::Never:
            return "never";
        case Unplug::BeforeOpen:
            return "before-open";
        case Unplug::AfterWrite:
            return "after-write";
    }
    return "unknown";
}

// The failures a world scripts, on lines of their own that only such worlds have.
void WriteScriptedFailures(std::ostream& out, const WorldSetup& simulated) {
    // One combined line is written if any of the three maps has entries, and empty ones show as
    // "none" inside it.
    if (!simulated.failingWaits.empty() || !simulated.failingCancels.empty() ||
        !simulated.failingCloses.empty()) {
        out << "world failing-waits=" << CallsText(simulated.failingWaits)
            << " failing-cancels=" << CallsText(simulated.failingCancels)
            << " failing-closes=" << CallsText(simulated.failingCloses) << '\n';
    }
    if (!simulated.failingClassDevs.empty()) {
        out << "world failing-class-devs=" << CallsText(simulated.failingClassDevs) << '\n';
    }
    // i is the interface's position, matching the index on the interface lines of WriteWorldLines.
    // Interfaces without a printer add nothing here.
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& printer = simulated.interfaces[i].printer;
        if (!printer) {
            continue;
        }
        // Each group of printer keys gets its own line only when it differs from the defaults, so
        // a printer with default behaviour adds no lines.
        if (!printer->shortWrites.empty() || !printer->failingReads.empty() ||
            printer->unplugged != Unplug::Never) {
            out << "world interface " << i << " short-writes=" << CallsText(printer->shortWrites)
                << " failing-reads=" << CallsText(printer->failingReads)
                << " unplugged=" << UnplugName(printer->unplugged) << '\n';
        }
        if (!printer->hangingWrites.empty() || printer->lateCancelMs || printer->cancelNeverEnds) {
            out << "world interface " << i
                << " hanging-writes=" << NumbersText(printer->hangingWrites)
                << " late-cancel=" << LateCancelText(*printer) << '\n';
        }
        // Only the number of waiting bytes is written, not their contents.
        if (!printer->waitingOutput.empty()) {
            out << "world interface " << i
                << " waiting-output bytes=" << printer->waitingOutput.size() << '\n';
        }
        if (printer->SaysAnythingOfSettings()) {
            const auto& split = printer->answerSplit;
            // A split of bytes 1 and gapMs 20 is written as "1:20ms".
            out << "world interface " << i << " settings=" << printer->settings.size()
                << " ignores-setvar=" << (printer->ignoresSetvar ? "yes" : "no")
                << " answers-getvar=" << (printer->answersGetvar ? "yes" : "no")
                << " answer-delay=" << printer->answerDelayMs << "ms answer-split="
                << (split ? std::to_string(split->bytes) + ":" + std::to_string(split->gapMs) + "ms"
                          : std::string("none"))
                << '\n';
            // The settings themselves follow their summary line, using the same "world interface
            // i" prefix.
            WriteSettings(out, "world interface " + std::to_string(i), printer->settings);
        }
        if (const auto& restart = printer->restart) {
            // A missing awayMs means the printer never comes back, shown as "never".
            out << "world interface " << i << " restart away="
                << (restart->awayMs ? std::to_string(*restart->awayMs) + "ms" : "never")
                << " keeps-settings=" << (restart->keepsSettings ? "yes" : "no");
            // Shown only when the world says so, as the other keys of a printer are.
            if (restart->leaveMs != PrinterSetup::kRestartLeaveMs) {
                out << " leave=" << restart->leaveMs << "ms";
            }
            out << '\n';
        }
        for (std::size_t r = 0; r < printer->replies.size(); ++r) {
            const auto& reply = printer->replies[r];
            // A reply gets a line only if it fails or arrives at a wait's time-out. Otherwise its
            // timing is implied by replies= on the interface line.
            if (reply.error || reply.atWaitTimeout) {
                out << "world interface " << i << " reply " << r
                    << " error=" << (reply.error ? std::to_string(*reply.error) : "none")
                    << " arrives="
                    << (reply.atWaitTimeout ? "as-the-wait-times-out"
                                            : std::to_string(reply.delayMs) + "ms")
                    << '\n';
            }
            // An endless reply is reported by its byte count and delay, on a line separate from
            // the error line.
            if (reply.endless) {
                out << "world interface " << i << " reply " << r
                    << " endless=yes bytes=" << reply.bytes.size()
                    << " delay=" << std::to_string(reply.delayMs) << "ms" << '\n';
            }
        }
    }
}

}  // namespace

void WriteSettings(std::ostream& out, const std::string& prefix,
                   const std::map<std::string, std::string>& settings) {
    // Settings come in name order from the map. Values are quoted as bytes, so non-ASCII bytes are
    // shown as <XX>.
    for (const auto& [name, value] : settings) {
        out << prefix << " setting " << name << " value=" << QuotedBytes(value) << '\n';
    }
}

// Lines come in a fixed order: description, summary, interfaces, args, the optional lines, then
// scripted failures. Changing the order changes every transcript.
void WriteWorldLines(std::ostream& out, const World& world) {
    if (!world.description.empty()) {
        out << "world description " << Quoted(world.description) << '\n';
    }
    const auto& simulated = world.simulated;
    // This summary line is always written, even for a world with no interfaces.
    out << "world interfaces=" << simulated.interfaces.size() << " class-devs-error="
        << (simulated.classDevsError ? std::to_string(*simulated.classDevsError) : "none")
        << " create-event-failures=" << simulated.createEventFailures
        << " close-window=" << CloseWindowText(world.closeWindow) << '\n';
    for (std::size_t i = 0; i < simulated.interfaces.size(); ++i) {
        const auto& item = simulated.interfaces[i];
        // Each interface line ends with its quoted path, so blanks and control characters in a
        // path stay visible.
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
    // Each argument gets its own indexed line, and an empty argument shows as "||".
    for (std::size_t i = 0; i < world.args.size(); ++i) {
        out << "world arg " << i << ' ' << Quoted(world.args[i]) << '\n';
    }
    if (world.logFileError) {
        out << "world log-file-error=" << *world.logFileError << '\n';
    }
    if (!world.interactiveSession) {
        out << "world interactive-session=no\n";
    }
    if (const auto& held = world.runLock.heldUntilMs) {
        out << "world run-lock held-until="
            << (*held == RunLockSetup::kForEver ? "never" : std::to_string(*held) + "ms") << '\n';
    }
    if (const auto& fails = world.runLock.fails) {
        out << "world run-lock fails call=" << fails->call << " error=" << fails->error << '\n';
    }
    if (!world.stationFlagsReadable) {
        out << "world station-flags=unreadable\n";
    }
    // Active is the default and writes nothing. The other sessions get one line each.
    switch (world.session) {
        case World::Session::Active:
            break;
        case World::Session::Disconnected:
            out << "world session=disconnected\n";
            break;
        case World::Session::Services:
            out << "world session=session-0\n";
            break;
        case World::Session::Unknown:
            out << "world session=unknown\n";
            break;
    }
    if (world.logOpenMs != 0) {
        out << "world log-open=" << world.logOpenMs << "ms\n";
    }
    if (world.logFlushMs != 0) {
        out << "world log-flush=" << world.logFlushMs << "ms\n";
    }
    if (world.logVolumeWithoutOwners) {
        out << "world log-volume=without-owners\n";
    }
    // The scripted failures come last, after every line about the world's basic setup.
    WriteScriptedFailures(out, simulated);
}

}  // namespace velkaro::worlds
