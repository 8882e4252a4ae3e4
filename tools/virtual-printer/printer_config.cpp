#include "printer_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace vprinter {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        std::size_t end = pos;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

template <typename T>
bool ParseNumber(std::string_view text, int base, T& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The serial becomes part of registry key names, an object name and a pipe name, where
// backslashes, '#' and blanks would change the meaning.
bool ValidSerial(std::string_view serial) {
    return !serial.empty() && serial.size() <= 64 &&
           std::all_of(serial.begin(), serial.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                      c == '.';
           });
}

std::optional<Behaviour> ParseBehaviour(std::string_view word) {
    if (word == "answer") return Behaviour::Answer;
    if (word == "silent") return Behaviour::Silent;
    if (word == "nolink") return Behaviour::NoLink;
    if (word == "break-write") return Behaviour::BreakWrite;
    if (word == "refuse-write") return Behaviour::RefuseWrite;
    return std::nullopt;
}

}  // namespace

std::string_view BehaviourName(Behaviour behaviour) {
    switch (behaviour) {
        case Behaviour::Answer:
            return "answer";
        case Behaviour::Silent:
            return "silent";
        case Behaviour::NoLink:
            return "nolink";
        case Behaviour::BreakWrite:
            return "break-write";
        case Behaviour::RefuseWrite:
            return "refuse-write";
    }
    return "?";
}

std::optional<std::vector<std::uint8_t>> ParseReplyBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    if (text.empty()) return bytes;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view group = text.substr(pos, comma - pos);
        std::size_t count = 1;
        if (const auto star = group.find('*'); star != std::string_view::npos) {
            if (!ParseNumber(group.substr(star + 1), 10, count) || count > 65536) {
                return std::nullopt;
            }
            group = group.substr(0, star);
        }
        if (group.empty() || group.size() % 2 != 0) return std::nullopt;
        std::vector<std::uint8_t> run;
        for (std::size_t i = 0; i < group.size(); i += 2) {
            const int hi = HexDigit(group[i]);
            const int lo = HexDigit(group[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            run.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), run.begin(), run.end());
        if (bytes.size() > 65536) return std::nullopt;
        pos = comma + 1;
    }
    return bytes;
}

ConfigResult ParseConfig(std::string_view text) {
    ConfigResult result;
    std::set<std::string> seen;
    int lineNumber = 0;
    std::size_t pos = 0;
    auto fail = [&](const std::string& why) {
        result.printers.clear();
        result.error = "line " + std::to_string(lineNumber) + ": " + why;
        return result;
    };
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const auto words = SplitWords(line);
        if (words.empty()) continue;
        if (words.size() < 2) return fail("expected a serial and a behaviour");

        PrinterConfig printer;
        printer.lineNumber = lineNumber;
        printer.serial = std::string(words[0]);
        if (!ValidSerial(printer.serial)) {
            return fail("serial must be 1 to 64 letters, digits, '_', '-' or '.'");
        }
        if (!seen.insert(Lower(printer.serial)).second) {
            return fail("serial " + printer.serial + " appears twice");
        }
        const auto behaviour = ParseBehaviour(words[1]);
        if (!behaviour) return fail("unknown behaviour '" + std::string(words[1]) + "'");
        printer.behaviour = *behaviour;

        for (std::size_t i = 2; i < words.size(); ++i) {
            const std::string_view word = words[i];
            const auto eq = word.find('=');
            if (eq == std::string_view::npos) {
                return fail("expected key=value, got '" + std::string(word) + "'");
            }
            const std::string_view key = word.substr(0, eq);
            const std::string_view value = word.substr(eq + 1);
            if (key == "reply") {
                auto bytes = ParseReplyBytes(value);
                if (!bytes || bytes->empty())
                    return fail("bad reply bytes '" + std::string(value) + "'");
                printer.replies.push_back(std::move(*bytes));
            } else if (key == "delay") {
                if (!ParseNumber(value, 10, printer.delayMs) || printer.delayMs > 60000) {
                    return fail("delay must be 0 to 60000 ms");
                }
            } else if (key == "after") {
                if (!ParseNumber(value, 10, printer.afterBytes) || printer.afterBytes == 0) {
                    return fail("after must be a positive byte count");
                }
            } else if (key == "vid") {
                if (value.size() != 4 || !ParseNumber(value, 16, printer.vendorId)) {
                    return fail("vid must be 4 hex digits");
                }
            } else if (key == "pid") {
                if (value.size() != 4 || !ParseNumber(value, 16, printer.productId)) {
                    return fail("pid must be 4 hex digits");
                }
            } else {
                return fail("unknown option '" + std::string(key) + "'");
            }
        }
        if (printer.behaviour == Behaviour::Answer && printer.replies.empty()) {
            return fail("an answering printer needs at least one reply=");
        }
        if (printer.behaviour != Behaviour::Answer && !printer.replies.empty()) {
            return fail("only an answering printer takes reply=");
        }
        result.printers.push_back(std::move(printer));
    }
    if (result.printers.empty()) result.error = "no printer described";
    return result;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::string HexWord(std::uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value = static_cast<std::uint16_t>(value >> 4);
    }
    return out;
}

std::string InstanceId(const PrinterConfig& p) {
    return "USB\\VID_" + HexWord(p.vendorId) + "&PID_" + HexWord(p.productId) + "\\" + p.serial;
}

namespace {
// The interface's reference, as SetupAPI spells it after the leading "\\?\" or "##?#":
// Wine builds it from the instance id with '\' turned into '#', and lower-cases it.
std::string InterfaceTail(const PrinterConfig& p) {
    return Lower("usb#vid_" + HexWord(p.vendorId) + "&pid_" + HexWord(p.productId) + "#" +
                 p.serial + "#" + std::string(kUsbDeviceInterfaceGuid));
}
}  // namespace

std::string InterfaceKeyName(const PrinterConfig& p) { return "##?#" + InterfaceTail(p); }

std::string DevicePath(const PrinterConfig& p) { return "\\\\?\\" + InterfaceTail(p); }

std::string LinkName(const PrinterConfig& p) { return "\\??\\" + InterfaceTail(p); }

std::string PipeName(const PrinterConfig& p) {
    return "\\\\.\\pipe\\velkaro-virtual-printer-" + Lower(p.serial);
}

}  // namespace vprinter
