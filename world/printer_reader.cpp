/*
 * Reads one printer object of a world into a PrinterSetup. ReadPrinter hands the object to
 * ReadKeys with kPrinterKeys, which pairs each key name with a lambda that fills one field of the
 * setup. The lambdas call the small readers above. Those readers Gather an object's keys into a
 * struct of Found entries, reject bad combinations, and then convert each value. Every refusal
 * goes through Fail with the JSON path of the offending value, so reading stops at the first
 * problem. PrinterObjects exposes each object's key names.
 */
#include "world/printer_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "world/strict_json.h"
#include "world/world_values.h"

namespace velkaro::worlds {

namespace {

using nlohmann::json;

// One Found per reply key: it tests true when the key was given, dereferences to its value, and
// carries the key's own path even when absent.
struct ReplyFields {
    Found hex, text, count, fill, delayMs, error, arrives, endless;
};
constexpr Slots<ReplyFields, 8> kReplyKeys({{
    {"hex", &ReplyFields::hex},
    {"text", &ReplyFields::text},
    {"count", &ReplyFields::count},
    {"fill", &ReplyFields::fill},
    {"delay_ms", &ReplyFields::delayMs},
    {"error", &ReplyFields::error},
    {"arrives", &ReplyFields::arrives},
    {"endless", &ReplyFields::endless},
}});

// Conflicting keys are refused before any value is converted. Then hex or text gives the bytes,
// the size limit is checked, and count pads them. For example, text "OK" with count 5 and fill 32
// yields 'O','K',32,32,32.
ReplySetup ReadReply(const json& value, const JsonPath& path) {
    const auto f = Gather(value, path, kReplyKeys);
    ReplySetup reply;
    if (f.hex && f.text) {
        Fail(path, "give either hex or text, not both");
    }
    if (f.fill && !f.count) {
        Fail(f.fill.path, "fill needs count, the total length of the reply");
    }
    // An error reply carries no bytes, so error replaces the usual requirement of hex, text or
    // count.
    if (f.error) {
        if (f.hex || f.text || f.count) {
            Fail(f.error.path,
                 "a reply that ends its read with an error delivers "
                 "no bytes: leave out hex, text and count");
        }
        reply.error = ReadErrorCode(*f.error, f.error.path);
    } else if (!f.hex && !f.text && !f.count) {
        Fail(path, "a reply needs hex, text, count or error");
    }
    if (f.arrives) {
        const std::string_view moment = ReadString(*f.arrives, f.arrives.path);
        // Only one named moment exists; any other string is refused and shown through Printable.
        if (moment != "as-the-wait-times-out") {
            Fail(f.arrives.path,
                 "unknown moment \"" + Printable(moment) + "\" (known: as-the-wait-times-out)");
        }
        if (f.delayMs) {
            Fail(f.arrives.path, "a reply arrives either after delay_ms or at a moment, not both");
        }
        reply.atWaitTimeout = true;
    }
    if (f.hex) {
        reply.bytes = ParseHex(ReadString(*f.hex, f.hex.path), f.hex.path);
    }
    if (f.text) {
        const std::string_view chars = ReadString(*f.text, f.text.path);
        reply.bytes.assign(chars.begin(), chars.end());
    }
    // Checked before count pads; count is read with kMaxReplyBytes as its bound, so the padded
    // reply obeys the same limit.
    if (reply.bytes.size() > kMaxReplyBytes) {
        Fail(path, "the reply has " + std::to_string(reply.bytes.size()) +
                       " bytes; a reply has at most " + std::to_string(kMaxReplyBytes));
    }
    if (f.count) {
        const auto total =
            static_cast<std::size_t>(ReadUnsigned(*f.count, f.count.path, kMaxReplyBytes));
        // Count is the total length, not extra bytes: text "OK" with count 1 fails here, while
        // count 2 keeps the text unpadded.
        if (total < reply.bytes.size()) {
            Fail(f.count.path, "count " + std::to_string(total) + " is smaller than the " +
                                   std::to_string(reply.bytes.size()) +
                                   " bytes given by hex or text");
        }
        // Without fill the padding is zero bytes.
        const std::uint8_t filler = f.fill ? ReadByte(*f.fill, f.fill.path) : 0;
        reply.bytes.resize(total, filler);
    }
    if (f.delayMs) {
        reply.delayMs = ReadUint32(*f.delayMs, f.delayMs.path);
    }
    if (f.endless) {
        reply.endless = ReadBool(*f.endless, f.endless.path);
    }
    return reply;
}

// Output waiting from before the run is only bytes: it has no moment of its own, no
// error and no repeats.
constexpr std::array<Found ReplyFields::*, 4> kNotOfWaitingOutput = {
    &ReplyFields::delayMs, &ReplyFields::error, &ReplyFields::arrives, &ReplyFields::endless};

// Waiting output reuses the reply rules but first refuses the four keys that give timing, error or
// repetition. Since error is barred, ReadReply then demands hex, text or count. Non-object values
// go straight to ReadReply.
std::vector<std::uint8_t> ReadWaitingOutput(const json& value, const JsonPath& path) {
    if (value.is_object()) {
        for (const Slot<ReplyFields>& slot : kReplyKeys.keys) {
            if (std::find(kNotOfWaitingOutput.begin(), kNotOfWaitingOutput.end(), slot.field) !=
                    kNotOfWaitingOutput.end() &&
                Member(value, slot.name) != nullptr) {
                Fail(path.Child(slot.name),
                     "output waiting from before the run has only bytes: "
                     "give hex or text, and count and fill");
            }
        }
    }
    return ReadReply(value, path).bytes;
}
// Entries of failing_reads: the read's number and the error it ends with.
constexpr Slots<CallFields, 2> kFailingReadKeys({{
    {"read", &CallFields::number},
    {"error", &CallFields::value},
}});
// Entries of short_writes: the write's number and how many bytes it takes.
constexpr Slots<CallFields, 2> kShortWriteKeys({{
    {"write", &CallFields::number},
    {"bytes", &CallFields::value},
}});

// Fail never returns, so no value follows the last check.
Unplug ReadUnplug(const json& value, const JsonPath& path) {
    const std::string_view moment = ReadString(value, path);
    if (moment == "before-open") {
        return Unplug::BeforeOpen;
    }
    if (moment == "after-write") {
        return Unplug::AfterWrite;
    }
    Fail(path, "unknown moment \"" + Printable(moment) + "\" (known: before-open, after-write)");
}

struct AnswerSplitFields {
    Found bytes, gapMs;
};
constexpr Slots<AnswerSplitFields, 2> kAnswerSplitKeys({{
    {"bytes", &AnswerSplitFields::bytes},
    {"gap_ms", &AnswerSplitFields::gapMs},
}});

PrinterSetup::AnswerSplit ReadAnswerSplit(const json& value, const JsonPath& path) {
    const auto f = Gather(value, path, kAnswerSplitKeys);
    RequireAll(f, kAnswerSplitKeys);
    PrinterSetup::AnswerSplit split;
    split.bytes = ReadUint32(*f.bytes, f.bytes.path);
    // The first piece must hold at least one byte; a zero gap is allowed.
    if (split.bytes == 0) {
        Fail(f.bytes.path, "the first piece has at least one byte");
    }
    split.gapMs = ReadUint32(*f.gapMs, f.gapMs.path);
    return split;
}

struct RestartFields {
    Found awayMs, leaveMs, keepsSettings;
};
constexpr Slots<RestartFields, 3> kRestartKeys({{
    {"away_ms", &RestartFields::awayMs},
    {"leave_ms", &RestartFields::leaveMs},
    {"keeps_settings", &RestartFields::keepsSettings},
}});

PrinterSetup::Restart ReadRestart(const json& value, const JsonPath& path) {
    const auto f = Gather(value, path, kRestartKeys);
    // Only away_ms is required; absent leave_ms and keeps_settings keep the defaults of
    // PrinterSetup::Restart.
    if (!f.awayMs) {
        Fail(f.awayMs.path, "missing: how long the printer is away, or \"never\"");
    }
    PrinterSetup::Restart restart;
    // Per the message above, "never" is accepted here in place of milliseconds.
    restart.awayMs = ReadMsOrNever(*f.awayMs, f.awayMs.path);
    if (f.leaveMs) {
        restart.leaveMs = ReadUint32(*f.leaveMs, f.leaveMs.path);
    }
    if (f.keepsSettings) {
        restart.keepsSettings = ReadBool(*f.keepsSettings, f.keepsSettings.path);
    }
    return restart;
}

// A new key of a printer is one entry here, where docs/worlds.md's table has it.
constexpr Keys<PrinterSetup, 18> kPrinterKeys({{
    {"replies",
     [](auto& value, auto& path, auto& printer) {
         // Each reply adds its length to a running total checked right away. With 1 MiB replies,
         // the seventeenth brings the total to 17 MiB and is refused at its own index.
         if (!value.is_array()) {
             Fail(path, "expected an array, found " + Describe(value));
         }
         // The array's size is only reserved after the type check, so a non-array never reaches
         // reserve.
         printer.replies.reserve(value.size());
         std::size_t total = 0;
         std::size_t i = 0;
         for (const json& reply : value) {
             const JsonPath replyPath = path.Index(i++);
             printer.replies.push_back(ReadReply(reply, replyPath));
             total += printer.replies.back().bytes.size();
             CheckReplyTotal(total, replyPath);
         }
     }},
    {"failing_writes",
     [](auto& value, auto& path, auto& printer) {
         printer.failingWrites = ReadCallNumbers(value, path, "write");
     }},
    {"write_error", [](auto& value, auto& path,
                       auto& printer) { printer.writeError = ReadErrorCode(value, path); }},
    {"failing_opens",
     [](auto& value, auto& path, auto& printer) {
         printer.failingOpens = ReadCallNumbers(value, path, "open");
     }},
    {"open_error", [](auto& value, auto& path,
                      auto& printer) { printer.openError = ReadErrorCode(value, path); }},
    {"hang_up_read_ms", [](auto& value, auto& path,
                           auto& printer) { printer.hangUpReadMs = ReadUint32(value, path); }},
    {"short_writes",
     [](auto& value, auto& path, auto& printer) {
         printer.shortWrites = ReadNumberedCalls(value, path, kShortWriteKeys, ReadUint32);
         for (const auto& [write, bytes] : printer.shortWrites) {
             // Compared against failingWrites as filled so far; a write number in both lists is
             // refused.
             if (printer.failingWrites.count(write) > 0) {
                 Fail(path, "write " + std::to_string(write) + " is also listed in failing_writes");
             }
         }
     }},
    {"failing_reads",
     [](auto& value, auto& path, auto& printer) {
         printer.failingReads = ReadNumberedCalls(value, path, kFailingReadKeys, ReadErrorCode);
     }},
    {"unplugged",
     [](auto& value, auto& path, auto& printer) { printer.unplugged = ReadUnplug(value, path); }},
    {"hanging_writes",
     [](auto& value, auto& path, auto& printer) {
         printer.hangingWrites = ReadCallNumbers(value, path, "write");
         for (const auto write : printer.hangingWrites) {
             // A hanging write may not also fail or be short.
             if (printer.failingWrites.count(write) > 0 || printer.shortWrites.count(write) > 0) {
                 Fail(path, "write " + std::to_string(write) +
                                " is also listed in failing_writes or short_writes");
             }
         }
     }},
    {"late_cancel_ms",
     [](auto& value, auto& path, auto& printer) {
         printer.lateCancelMs = ReadMsOrNever(value, path);
         // The flag is true exactly when ReadMsOrNever returned no milliseconds.
         printer.cancelNeverEnds = !printer.lateCancelMs;
     }},
    {"settings",
     [](auto& value, auto& path, auto& printer) { printer.settings = ReadSettings(value, path); }},
    {"ignores_setvar",
     [](auto& value, auto& path, auto& printer) { printer.ignoresSetvar = ReadBool(value, path); }},
    {"never_answers_getvar", [](auto& value, auto& path,
                                auto& printer) { printer.answersGetvar = !ReadBool(value, path); }},
    {"answer_delay_ms", [](auto& value, auto& path,
                           auto& printer) { printer.answerDelayMs = ReadUint32(value, path); }},
    {"answer_split", [](auto& value, auto& path,
                        auto& printer) { printer.answerSplit = ReadAnswerSplit(value, path); }},
    {"waiting_output",
     [](auto& value, auto& path, auto& printer) {
         // Yields only the byte vector; ReadWaitingOutput has already refused the other reply
         // keys.
         printer.waitingOutput = ReadWaitingOutput(value, path);
     }},
    {"restart",
     [](auto& value, auto& path, auto& printer) { printer.restart = ReadRestart(value, path); }},
}});

// Pairs a display name with each object's key names, in the order PrinterObjects returns them.
constexpr std::array<FormatObject, 4> kPrinterObjects = {{
    {"Printer", kPrinterKeys.names},
    {"Answer split", kAnswerSplitKeys.names},
    {"Restart", kRestartKeys.names},
    {"Reply", kReplyKeys.names},
}};

}  // namespace

// Checked as the replies are read, so that a small file cannot make the reader
// hold more than about the limit before it is refused.
void CheckReplyTotal(std::size_t total, const JsonPath& path) {
    // The comparison is strict, so exactly kMaxWorldReplyBytes is still accepted.
    if (total > kMaxWorldReplyBytes) {
        Fail(path, "the replies of this world come to more than " +
                       std::to_string(kMaxWorldReplyBytes) + " bytes, the most a world may have");
    }
}

PrinterSetup ReadPrinter(const json& value, const JsonPath& path) {
    PrinterSetup printer;
    // Keys absent from the object leave the defaults of a fresh PrinterSetup.
    ReadKeys(value, path, kPrinterKeys, printer);
    return printer;
}

// The span views a static array, so it stays valid for the whole run.
std::span<const FormatObject> PrinterObjects() { return kPrinterObjects; }

}  // namespace velkaro::worlds
