#include "world_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/sim/sim_devices.h"
#include "platform/types.h"

namespace velkaro::simrunner {

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
    throw WorldError(path + ": " + problem);
}

bool IsPlainKey(std::string_view key) {
    if (key.empty() || (std::isdigit(static_cast<unsigned char>(key.front())) != 0)) {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
}

std::string ChildPath(const std::string& path, std::string_view key) {
    if (IsPlainKey(key)) {
        return path + "." + std::string(key);
    }
    // Keys with blanks or punctuation are written the way JSON would quote them.
    return path + "[" + json(std::string(key)).dump(-1, ' ', true, json::error_handler_t::replace) +
           "]";
}

std::string IndexPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// The text of a token or a value from the file, safe to print: printable ASCII as
// it is, every other byte as \xNN, so neither invalid UTF-8 nor control characters
// reach the terminal raw.
std::string Printable(std::string_view text) {
    constexpr std::size_t kMaxShown = 40;
    std::string out;
    for (const char c : text.substr(0, kMaxShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[byte >> 4U];
            out += kDigits[byte & 0xFU];
        }
    }
    if (text.size() > kMaxShown) {
        out += "... (" + std::to_string(text.size()) + " characters)";
    }
    return out;
}

// What was found instead, short enough for one error line.
std::string Describe(const json& value) {
    std::string shown = value.dump(-1, ' ', true, json::error_handler_t::replace);
    constexpr std::size_t kMaxShown = 40;
    if (shown.size() > kMaxShown) {
        shown = shown.substr(0, kMaxShown - 3) + "...";
    }
    return std::string(value.type_name()) + " " + shown;
}

std::string JoinNames(std::initializer_list<std::string_view> names) {
    std::string joined;
    for (const auto name : names) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += name;
    }
    return joined;
}

// Every object of the format accepts "comment", so world files can explain
// themselves although JSON has no comments.
void ExpectObject(const json& value, const std::string& path,
                  std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) {
        Fail(path, "expected an object, found " + Describe(value));
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key == "comment") {
            if (!it->is_string()) {
                Fail(ChildPath(path, key), "expected a string, found " + Describe(*it));
            }
            continue;
        }
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            Fail(ChildPath(path, key),
                 "unknown key (allowed here: " + JoinNames(keys) + ", comment)");
        }
    }
}

const json* Member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::uint64_t ReadUnsigned(const json& value, const std::string& path, std::uint64_t max) {
    if (!value.is_number_unsigned()) {
        Fail(path, "expected a non-negative integer, found " + Describe(value));
    }
    const auto number = value.get<std::uint64_t>();
    if (number > max) {
        Fail(path, "value " + std::to_string(number) + " is too large (at most " +
                       std::to_string(max) + ")");
    }
    return number;
}

std::uint32_t ReadUint32(const json& value, const std::string& path) {
    return static_cast<std::uint32_t>(
        ReadUnsigned(value, path, std::numeric_limits<std::uint32_t>::max()));
}

const std::string& ReadString(const json& value, const std::string& path) {
    if (!value.is_string()) {
        Fail(path, "expected a string, found " + Describe(value));
    }
    return value.get_ref<const std::string&>();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ShowChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
        return std::string("'") + c + "'";
    }
    static constexpr std::array<char, 16> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                     '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    return std::string("byte 0x") + kDigits[byte >> 4U] + kDigits[byte & 0xFU];
}

// Pairs of hex digits; blanks may separate bytes but not split one.
std::vector<std::uint8_t> ParseHex(const std::string& text, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        const int high = HexDigit(text[i]);
        if (high < 0) {
            Fail(path, "character " + std::to_string(i + 1) + " (" + ShowChar(text[i]) +
                           ") is not a hexadecimal digit");
        }
        if (i + 1 >= text.size() || IsBlank(text[i + 1])) {
            Fail(path,
                 "character " + std::to_string(i + 1) + ": a byte needs two hexadecimal digits");
        }
        const int low = HexDigit(text[i + 1]);
        if (low < 0) {
            Fail(path, "character " + std::to_string(i + 2) + " (" + ShowChar(text[i + 1]) +
                           ") is not a hexadecimal digit");
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

std::uint8_t ReadByte(const json& value, const std::string& path) {
    if (value.is_string()) {
        const auto bytes = ParseHex(value.get_ref<const std::string&>(), path);
        if (bytes.size() != 1) {
            Fail(path, "expected one byte as two hexadecimal digits, found " + Describe(value));
        }
        return bytes.front();
    }
    return static_cast<std::uint8_t>(ReadUnsigned(value, path, 255));
}

struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

constexpr std::array<NamedCode, 22> kNamedCodes = {{
    {"ERROR_SUCCESS", platform::kErrorSuccess},
    {"ERROR_FILE_NOT_FOUND", platform::kErrorFileNotFound},
    {"ERROR_PATH_NOT_FOUND", platform::kErrorPathNotFound},
    {"ERROR_ACCESS_DENIED", platform::kErrorAccessDenied},
    {"ERROR_INVALID_HANDLE", platform::kErrorInvalidHandle},
    {"ERROR_GEN_FAILURE", platform::kErrorGenFailure},
    {"ERROR_INVALID_PARAMETER", platform::kErrorInvalidParameter},
    {"ERROR_BROKEN_PIPE", 109},
    {"ERROR_SEM_TIMEOUT", platform::kErrorSemTimeout},
    {"ERROR_INSUFFICIENT_BUFFER", platform::kErrorInsufficientBuffer},
    {"ERROR_PIPE_BUSY", 231},
    {"ERROR_NO_DATA", 232},
    {"ERROR_PIPE_NOT_CONNECTED", 233},
    {"ERROR_NO_MORE_ITEMS", platform::kErrorNoMoreItems},
    {"ERROR_OPERATION_ABORTED", platform::kErrorOperationAborted},
    {"ERROR_IO_PENDING", platform::kErrorIoPending},
    {"ERROR_DEVICE_NOT_CONNECTED", platform::kErrorDeviceNotConnected},
    {"SIM_CODE_NO_TEXT", sim::kSimCodeNoText},
    {"SIM_CODE_ONE_BYTE", sim::kSimCodeOneByte},
    {"SIM_CODE_TWO_BYTES", sim::kSimCodeTwoBytes},
    {"SIM_CODE_THREE_BYTES", sim::kSimCodeThreeBytes},
    {"SIM_CODE_TOO_LONG", sim::kSimCodeTooLong},
}};

// A number, a "0x" hexadecimal string, or one of the names above.
std::uint32_t ReadErrorCode(const json& value, const std::string& path) {
    if (!value.is_string()) {
        if (!value.is_number_unsigned()) {
            Fail(path,
                 "expected an error code (a non-negative integer, a \"0x...\" string or a "
                 "name such as \"ERROR_GEN_FAILURE\"), found " +
                     Describe(value));
        }
        return ReadUint32(value, path);
    }
    const std::string& text = value.get_ref<const std::string&>();
    for (const auto& named : kNamedCodes) {
        if (text == named.name) {
            return named.code;
        }
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        if (digits.size() <= 8 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; })) {
            std::uint32_t code = 0;
            for (const char c : digits) {
                code = code * 16U + static_cast<std::uint32_t>(HexDigit(c));
            }
            return code;
        }
        Fail(path, "\"" + Printable(text) + "\" is not a 32-bit hexadecimal number");
    }
    std::string names;
    for (const auto& named : kNamedCodes) {
        names += names.empty() ? "" : ", ";
        names += named.name;
    }
    Fail(path, "unknown error code name \"" + Printable(text) + "\" (known names: " + names + ")");
}

struct NamedBehaviour {
    std::string_view name;
    sim::DetailBehaviour behaviour;
    bool needsSize;
};

constexpr std::array<NamedBehaviour, 5> kBehaviours = {{
    {"normal", sim::DetailBehaviour::Normal, false},
    {"size-query-reports-nothing", sim::DetailBehaviour::SizeQueryReportsNothing, false},
    {"reports-size", sim::DetailBehaviour::ReportsSize, true},
    {"fetch-reports-other-size", sim::DetailBehaviour::FetchReportsOtherSize, true},
    {"fetch-writes-no-path", sim::DetailBehaviour::FetchWritesNoPath, false},
}};

const NamedBehaviour& FindBehaviour(const std::string& name, const std::string& path) {
    for (const auto& named : kBehaviours) {
        if (named.name == name) {
            return named;
        }
    }
    std::string names;
    for (const auto& named : kBehaviours) {
        names += names.empty() ? "" : ", ";
        names += named.name;
    }
    Fail(path, "unknown detail behaviour \"" + Printable(name) + "\" (known: " + names + ")");
}

void ReadDetail(const json& value, const std::string& path, sim::InterfaceSpec& out) {
    if (value.is_string()) {
        const auto& named = FindBehaviour(value.get_ref<const std::string&>(), path);
        if (named.needsSize) {
            Fail(path, "\"" + std::string(named.name) +
                           "\" needs a size: write {\"behaviour\": \"" + std::string(named.name) +
                           "\", \"size\": N}");
        }
        out.detail = named.behaviour;
        return;
    }
    if (!value.is_object()) {
        Fail(path, "expected a behaviour name or an object, found " + Describe(value));
    }
    ExpectObject(value, path, {"behaviour", "size"});
    const json* behaviour = Member(value, "behaviour");
    if (behaviour == nullptr) {
        Fail(ChildPath(path, "behaviour"), "missing");
    }
    const std::string behaviourPath = ChildPath(path, "behaviour");
    const auto& named = FindBehaviour(ReadString(*behaviour, behaviourPath), behaviourPath);
    out.detail = named.behaviour;
    const json* size = Member(value, "size");
    if (named.needsSize && size == nullptr) {
        Fail(ChildPath(path, "size"), "missing: \"" + std::string(named.name) + "\" needs a size");
    }
    if (!named.needsSize && size != nullptr) {
        Fail(ChildPath(path, "size"), "\"" + std::string(named.name) +
                                          "\" takes no size (only reports-size and "
                                          "fetch-reports-other-size do)");
    }
    if (size != nullptr) {
        out.reportedSize = ReadUint32(*size, ChildPath(path, "size"));
    }
}

// Checked as the replies are read, so that a small file cannot make the reader
// hold more than about the limit before it is refused.
void CheckReplyTotal(std::size_t total, const std::string& path) {
    if (total > kMaxWorldReplyBytes) {
        Fail(path, "the replies of this world come to more than " +
                       std::to_string(kMaxWorldReplyBytes) + " bytes, the most a world may have");
    }
}

sim::ReplySpec ReadReply(const json& value, const std::string& path) {
    ExpectObject(value, path, {"hex", "text", "count", "fill", "delay_ms", "error", "arrives"});
    sim::ReplySpec reply;
    const json* hex = Member(value, "hex");
    const json* text = Member(value, "text");
    const json* count = Member(value, "count");
    const json* fill = Member(value, "fill");
    const json* error = Member(value, "error");
    if (hex != nullptr && text != nullptr) {
        Fail(path, "give either hex or text, not both");
    }
    if (fill != nullptr && count == nullptr) {
        Fail(ChildPath(path, "fill"), "fill needs count, the total length of the reply");
    }
    if (error != nullptr) {
        if (hex != nullptr || text != nullptr || count != nullptr) {
            Fail(ChildPath(path, "error"),
                 "a reply that ends its read with an error delivers "
                 "no bytes: leave out hex, text and count");
        }
        reply.error = ReadErrorCode(*error, ChildPath(path, "error"));
    } else if (hex == nullptr && text == nullptr && count == nullptr) {
        Fail(path, "a reply needs hex, text, count or error");
    }
    if (const json* arrives = Member(value, "arrives")) {
        const std::string arrivesPath = ChildPath(path, "arrives");
        const std::string& moment = ReadString(*arrives, arrivesPath);
        if (moment != "as-the-wait-times-out") {
            Fail(arrivesPath,
                 "unknown moment \"" + Printable(moment) + "\" (known: as-the-wait-times-out)");
        }
        if (Member(value, "delay_ms") != nullptr) {
            Fail(arrivesPath, "a reply arrives either after delay_ms or at a moment, not both");
        }
        reply.atWaitTimeout = true;
    }
    if (hex != nullptr) {
        const std::string hexPath = ChildPath(path, "hex");
        reply.bytes = ParseHex(ReadString(*hex, hexPath), hexPath);
    }
    if (text != nullptr) {
        const std::string& chars = ReadString(*text, ChildPath(path, "text"));
        reply.bytes.assign(chars.begin(), chars.end());
    }
    if (reply.bytes.size() > kMaxReplyBytes) {
        Fail(path, "the reply has " + std::to_string(reply.bytes.size()) +
                       " bytes; a reply has at most " + std::to_string(kMaxReplyBytes));
    }
    if (count != nullptr) {
        const auto total = static_cast<std::size_t>(
            ReadUnsigned(*count, ChildPath(path, "count"), kMaxReplyBytes));
        if (total < reply.bytes.size()) {
            Fail(ChildPath(path, "count"),
                 "count " + std::to_string(total) + " is smaller than the " +
                     std::to_string(reply.bytes.size()) + " bytes given by hex or text");
        }
        const std::uint8_t filler = fill != nullptr ? ReadByte(*fill, ChildPath(path, "fill")) : 0;
        reply.bytes.resize(total, filler);
    }
    if (const json* delay = Member(value, "delay_ms")) {
        reply.delayMs = ReadUint32(*delay, ChildPath(path, "delay_ms"));
    }
    return reply;
}

// An array of {INDEX_KEY: N, VALUE_KEY: ...}: which calls of a kind fail, and how.
template <typename ReadValue>
std::map<std::uint32_t, std::uint32_t> ReadIndexedCalls(const json& value, const std::string& path,
                                                        std::string_view indexKey,
                                                        std::string_view valueKey,
                                                        ReadValue readValue) {
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::map<std::uint32_t, std::uint32_t> calls;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string itemPath = IndexPath(path, i);
        const json& item = value[i];
        ExpectObject(item, itemPath, {indexKey, valueKey});
        const json* index = Member(item, indexKey);
        const json* second = Member(item, valueKey);
        if (index == nullptr || second == nullptr) {
            Fail(ChildPath(itemPath, index == nullptr ? indexKey : valueKey), "missing");
        }
        const std::uint32_t call = ReadUint32(*index, ChildPath(itemPath, indexKey));
        if (!calls.emplace(call, readValue(*second, ChildPath(itemPath, valueKey))).second) {
            Fail(ChildPath(itemPath, indexKey),
                 std::string(indexKey) + " " + std::to_string(call) + " is listed twice");
        }
    }
    return calls;
}

std::map<std::uint32_t, std::uint32_t> ReadFailingCalls(const json& value, const std::string& path,
                                                        std::string_view indexKey) {
    return ReadIndexedCalls(value, path, indexKey, "error", ReadErrorCode);
}

sim::Unplug ReadUnplug(const json& value, const std::string& path) {
    const std::string& moment = ReadString(value, path);
    if (moment == "before-open") {
        return sim::Unplug::BeforeOpen;
    }
    if (moment == "after-write") {
        return sim::Unplug::AfterWrite;
    }
    Fail(path, "unknown moment \"" + Printable(moment) + "\" (known: before-open, after-write)");
}

sim::PrinterSpec ReadPrinter(const json& value, const std::string& path) {
    ExpectObject(value, path,
                 {"replies", "failing_writes", "write_error", "failing_opens", "open_error",
                  "hang_up_read_ms", "short_writes", "failing_reads", "unplugged"});
    sim::PrinterSpec printer;
    if (const json* replies = Member(value, "replies")) {
        const std::string repliesPath = ChildPath(path, "replies");
        if (!replies->is_array()) {
            Fail(repliesPath, "expected an array, found " + Describe(*replies));
        }
        std::size_t total = 0;
        for (std::size_t i = 0; i < replies->size(); ++i) {
            const std::string replyPath = IndexPath(repliesPath, i);
            printer.replies.push_back(ReadReply((*replies)[i], replyPath));
            total += printer.replies.back().bytes.size();
            CheckReplyTotal(total, replyPath);
        }
    }
    if (const json* failing = Member(value, "failing_writes")) {
        const std::string failingPath = ChildPath(path, "failing_writes");
        if (!failing->is_array()) {
            Fail(failingPath, "expected an array, found " + Describe(*failing));
        }
        for (std::size_t i = 0; i < failing->size(); ++i) {
            const std::string itemPath = IndexPath(failingPath, i);
            if (!printer.failingWrites.insert(ReadUint32((*failing)[i], itemPath)).second) {
                Fail(itemPath, "write " + (*failing)[i].dump() + " is listed twice");
            }
        }
    }
    if (const json* error = Member(value, "write_error")) {
        printer.writeError = ReadErrorCode(*error, ChildPath(path, "write_error"));
    }
    if (const json* failing = Member(value, "failing_opens")) {
        const std::string failingPath = ChildPath(path, "failing_opens");
        if (!failing->is_array()) {
            Fail(failingPath, "expected an array, found " + Describe(*failing));
        }
        for (std::size_t i = 0; i < failing->size(); ++i) {
            const std::string itemPath = IndexPath(failingPath, i);
            if (!printer.failingOpens.insert(ReadUint32((*failing)[i], itemPath)).second) {
                Fail(itemPath, "open " + (*failing)[i].dump() + " is listed twice");
            }
        }
    }
    if (const json* error = Member(value, "open_error")) {
        printer.openError = ReadErrorCode(*error, ChildPath(path, "open_error"));
    }
    if (const json* hangUp = Member(value, "hang_up_read_ms")) {
        printer.hangUpReadMs = ReadUint32(*hangUp, ChildPath(path, "hang_up_read_ms"));
    }
    if (const json* shortWrites = Member(value, "short_writes")) {
        printer.shortWrites = ReadIndexedCalls(*shortWrites, ChildPath(path, "short_writes"),
                                               "write", "bytes", ReadUint32);
        for (const auto& [write, bytes] : printer.shortWrites) {
            if (printer.failingWrites.count(write) > 0) {
                Fail(ChildPath(path, "short_writes"),
                     "write " + std::to_string(write) + " is also listed in failing_writes");
            }
        }
    }
    if (const json* failingReads = Member(value, "failing_reads")) {
        printer.failingReads =
            ReadFailingCalls(*failingReads, ChildPath(path, "failing_reads"), "read");
    }
    if (const json* unplugged = Member(value, "unplugged")) {
        printer.unplugged = ReadUnplug(*unplugged, ChildPath(path, "unplugged"));
    }
    return printer;
}

sim::InterfaceSpec ReadInterface(const json& value, const std::string& path) {
    ExpectObject(value, path, {"path", "flags", "detail", "printer", "open_error"});
    sim::InterfaceSpec item;
    const json* devicePath = Member(value, "path");
    if (devicePath == nullptr) {
        Fail(ChildPath(path, "path"), "missing: every interface needs its device path");
    }
    item.path = ReadString(*devicePath, ChildPath(path, "path"));
    if (item.path.find('\0') != std::string::npos) {
        Fail(ChildPath(path, "path"), "a device path cannot contain a NUL character");
    }
    if (const json* flags = Member(value, "flags")) {
        item.flags = ReadUint32(*flags, ChildPath(path, "flags"));
    }
    if (const json* detail = Member(value, "detail")) {
        ReadDetail(*detail, ChildPath(path, "detail"), item);
    }
    const json* printer = Member(value, "printer");
    const json* openError = Member(value, "open_error");
    if (printer != nullptr && openError != nullptr) {
        Fail(ChildPath(path, "open_error"),
             "only an interface without a printer has an open error (its path cannot be opened)");
    }
    if (printer != nullptr) {
        item.printer = ReadPrinter(*printer, ChildPath(path, "printer"));
    }
    if (openError != nullptr) {
        item.openError = ReadErrorCode(*openError, ChildPath(path, "open_error"));
    }
    return item;
}

CloseWindowAction ReadCloseWindow(const json& value, const std::string& path) {
    ExpectObject(value, path, {"during", "index"});
    CloseWindowAction action;
    const json* during = Member(value, "during");
    if (during == nullptr) {
        Fail(ChildPath(path, "during"), "missing (\"process-messages\" or \"message-box\")");
    }
    const std::string duringPath = ChildPath(path, "during");
    const std::string& kind = ReadString(*during, duringPath);
    if (kind == "process-messages") {
        action.during = CloseWindowAction::During::ProcessMessages;
    } else if (kind == "message-box") {
        action.during = CloseWindowAction::During::MessageBox;
    } else {
        Fail(duringPath,
             "unknown moment \"" + Printable(kind) + "\" (known: process-messages, message-box)");
    }
    const json* index = Member(value, "index");
    if (index == nullptr) {
        Fail(ChildPath(path, "index"), "missing: the zero-based number of the call or box");
    }
    action.index = static_cast<int>(ReadUnsigned(*index, ChildPath(path, "index"), INT_MAX));
    return action;
}

World ReadWorld(const json& root) {
    const std::string path = "$";
    ExpectObject(
        root, path,
        {"description", "interfaces", "class_devs_error", "create_event_failures", "close_window",
         "failing_waits", "failing_cancels", "failing_closes", "args", "log_file_error"});
    World world;
    if (const json* description = Member(root, "description")) {
        world.description = ReadString(*description, ChildPath(path, "description"));
    }
    const json* interfaces = Member(root, "interfaces");
    const std::string interfacesPath = ChildPath(path, "interfaces");
    if (interfaces == nullptr) {
        Fail(interfacesPath, "missing: list the interfaces in bus order ([] for none)");
    }
    if (!interfaces->is_array()) {
        Fail(interfacesPath, "expected an array, found " + Describe(*interfaces));
    }
    std::map<std::string, std::size_t> seenPaths;
    std::size_t replyTotal = 0;
    for (std::size_t i = 0; i < interfaces->size(); ++i) {
        const std::string itemPath = IndexPath(interfacesPath, i);
        world.simulated.interfaces.push_back(ReadInterface((*interfaces)[i], itemPath));
        if (const auto& printer = world.simulated.interfaces.back().printer) {
            for (const auto& reply : printer->replies) {
                replyTotal += reply.bytes.size();
            }
            CheckReplyTotal(replyTotal, itemPath);
        }
        const auto [it, inserted] = seenPaths.emplace(world.simulated.interfaces.back().path, i);
        if (!inserted) {
            // The simulation finds a device by its path, as Windows does.
            Fail(ChildPath(itemPath, "path"), "the same device path as " +
                                                  IndexPath(interfacesPath, it->second) +
                                                  ".path; device paths are unique on a bus");
        }
    }
    if (const json* error = Member(root, "class_devs_error")) {
        world.simulated.classDevsError = ReadErrorCode(*error, ChildPath(path, "class_devs_error"));
    }
    if (const json* failures = Member(root, "create_event_failures")) {
        world.simulated.createEventFailures =
            ReadUint32(*failures, ChildPath(path, "create_event_failures"));
    }
    if (const json* close = Member(root, "close_window")) {
        world.closeWindow = ReadCloseWindow(*close, ChildPath(path, "close_window"));
    }
    if (const json* waits = Member(root, "failing_waits")) {
        world.simulated.failingWaits =
            ReadFailingCalls(*waits, ChildPath(path, "failing_waits"), "call");
    }
    if (const json* cancels = Member(root, "failing_cancels")) {
        world.simulated.failingCancels =
            ReadFailingCalls(*cancels, ChildPath(path, "failing_cancels"), "call");
    }
    if (const json* closes = Member(root, "failing_closes")) {
        world.simulated.failingCloses =
            ReadFailingCalls(*closes, ChildPath(path, "failing_closes"), "call");
    }
    if (const json* args = Member(root, "args")) {
        const std::string argsPath = ChildPath(path, "args");
        if (!args->is_array()) {
            Fail(argsPath, "expected an array of strings, found " + Describe(*args));
        }
        for (std::size_t i = 0; i < args->size(); ++i) {
            world.args.push_back(ReadString((*args)[i], IndexPath(argsPath, i)));
        }
    }
    if (const json* error = Member(root, "log_file_error")) {
        world.host.createFileError = ReadErrorCode(*error, ChildPath(path, "log_file_error"));
    }
    return world;
}

// What the parser met instead of what it expected, from the token kind the library
// names after "unexpected ".
std::string FoundToken(const std::string& libraryMessage) {
    const std::string_view marker = "unexpected ";
    const auto start = libraryMessage.find(marker);
    if (start == std::string::npos) {
        return "something else";
    }
    std::string_view kind = std::string_view(libraryMessage).substr(start + marker.size());
    kind = kind.substr(0, kind.find(';'));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWords = {{
        {"string literal", "a string"},
        {"number literal", "a number"},
        {"true literal", "true"},
        {"false literal", "false"},
        {"null literal", "null"},
    }};
    for (const auto& [name, words] : kWords) {
        if (kind == name) {
            return std::string(words);
        }
    }
    return Printable(kind);
}

// The library's description of a syntax error, said in the runner's words. Only the
// library knows what went wrong, so its message is sorted, never shown.
std::string SyntaxProblem(const std::string& libraryMessage) {
    const auto has = [&](std::string_view part) {
        return libraryMessage.find(part) != std::string::npos;
    };
    if (has("ill-formed UTF-8")) {
        return "the text is not valid UTF-8";
    }
    if (has("control character")) {
        return "a string holds a raw control character; write it as \\u00XX";
    }
    if (has("missing closing quote")) {
        return "a string has no closing quote";
    }
    if (has("invalid string")) {
        return "a string holds an invalid escape sequence";
    }
    if (has("expected end of input")) {
        return "more text follows the JSON value";
    }
    if (has("invalid literal")) {
        return "an unknown word; a JSON value is an object, an array, a string, a number, "
               "true, false or null";
    }
    if (has("invalid number")) {
        return "a number is not written as JSON writes numbers";
    }
    if (has("unexpected end of input")) {
        return "the text ends before the JSON value is complete";
    }
    std::string expected = "a JSON value";
    if (has("while parsing object key")) {
        expected = "a key in double quotes";
    } else if (has("while parsing object separator")) {
        expected = "':' after the key";
    } else if (has("while parsing object")) {
        expected = "',' or '}'";
    } else if (has("while parsing array")) {
        expected = "',' or ']'";
    }
    return "found " + FoundToken(libraryMessage) + " where " + expected + " belongs";
}

// Builds the document from the parser's events. The library parses without
// recursion, and this handler keeps it that way: it checks for repeated keys as
// it goes (one set per open object, so the check is linear), refuses depth beyond
// what any world needs, before anything recursive could see it, and turns every
// error into the runner's own message with the JSON path where it happened.
class WorldBuilder : public json::json_sax_t {
  public:
    WorldBuilder(json& root, std::string_view text) : root_(root), text_(text) {}

    bool null() override { return Add(nullptr); }
    bool boolean(bool value) override { return Add(value); }
    bool number_integer(number_integer_t value) override {
        // "-0" arrives as a signed zero; it is the non-negative integer 0.
        if (value >= 0) {
            return Add(static_cast<number_unsigned_t>(value));
        }
        return Add(value);
    }
    bool number_unsigned(number_unsigned_t value) override { return Add(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return Add(value);
    }
    bool string(string_t& value) override { return Add(std::move(value)); }
    bool binary(binary_t& value) override { return Add(json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) override {
        return Open(json::object(), /*object=*/true);
    }
    bool start_array(std::size_t /*elements*/) override {
        return Open(json::array(), /*object=*/false);
    }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(name).second) {
            Fail(ChildPath(PathOf(frames_.size() - 1), name),
                 "key appears twice in the same object");
        }
        frame.key = std::move(name);
        frame.awaitingValue = true;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const json::exception& error) override {
        const std::string where = frames_.empty() ? std::string("$") : PathOfNextValue();
        if (error.id == kNumberOutOfRange) {
            // The position is just past the number; name where it starts.
            const std::size_t start = position - std::min(position, token.size()) + 1;
            Fail(where, "the number " + Printable(token) + " (" + LineAndColumn(start) +
                            ") is out of range; no value of a world needs more than 20 digits");
        }
        Fail(where,
             "not valid JSON at " + LineAndColumn(position) + ": " + SyntaxProblem(error.what()));
    }

  private:
    // nlohmann's out_of_range.406: a number beyond the range of a double.
    static constexpr int kNumberOutOfRange = 406;

    struct Frame {
        json* value;
        bool object;
        std::set<std::string> keys;
        std::string key;
        bool awaitingValue = false;
        std::size_t elements = 0;
    };

    json* Place(json&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        ++frame.elements;
        if (frame.object) {
            frame.awaitingValue = false;
            return &frame.value->emplace(frame.key, std::move(value)).first.value();
        }
        frame.value->push_back(std::move(value));
        return &frame.value->back();
    }

    bool Add(json&& value) {
        Place(std::move(value));
        return true;
    }

    bool Open(json&& container, bool object) {
        if (frames_.size() >= kMaxWorldDepth) {
            Fail(PathOfNextValue(), "nested deeper than " + std::to_string(kMaxWorldDepth) +
                                        " levels; a world has at most six");
        }
        json* placed = Place(std::move(container));
        frames_.push_back(Frame{placed, object, {}, {}, false, 0});
        return true;
    }

    bool Close() {
        frames_.pop_back();
        return true;
    }

    // The path of the container at frames_[level].
    std::string PathOf(std::size_t level) const {
        std::string path = "$";
        for (std::size_t i = 0; i < level; ++i) {
            const Frame& frame = frames_[i];
            path = frame.object ? ChildPath(path, frame.key) : IndexPath(path, frame.elements - 1);
        }
        return path;
    }

    // The path of the value being read in the innermost open container.
    std::string PathOfNextValue() const {
        const Frame& frame = frames_.back();
        const std::string path = PathOf(frames_.size() - 1);
        if (frame.object) {
            return frame.awaitingValue ? ChildPath(path, frame.key) : path;
        }
        return IndexPath(path, frame.elements);
    }

    std::string LineAndColumn(std::size_t position) const {
        const std::string_view before = text_.substr(0, std::min(position, text_.size()));
        const auto line = 1 + std::count(before.begin(), before.end(), '\n');
        const auto lineStart = before.rfind('\n');
        const std::size_t column =
            lineStart == std::string_view::npos ? before.size() : before.size() - lineStart - 1;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    json& root_;
    std::string_view text_;
    std::vector<Frame> frames_;
};

}  // namespace

std::string_view DetailBehaviourName(sim::DetailBehaviour behaviour) {
    for (const auto& named : kBehaviours) {
        if (named.behaviour == behaviour) {
            return named.name;
        }
    }
    return "unknown";
}

World ParseWorld(std::string_view jsonText) {
    if (jsonText.empty()) {
        throw WorldError("the file is empty; a world is one JSON object");
    }
    json root;
    WorldBuilder builder(root, jsonText);
    try {
        json::sax_parse(jsonText.begin(), jsonText.end(), &builder);
        return ReadWorld(root);
    } catch (const json::exception& error) {
        // Every library error of the parse comes through the builder; this is for
        // one the reading itself might meet, and says so rather than abort.
        throw WorldError("the world cannot be read (JSON library error " +
                         std::to_string(error.id) + ")");
    }
}

World LoadWorldFile(const std::string& fileName) {
    std::error_code status;
    if (std::filesystem::is_directory(fileName, status)) {
        throw WorldError("is a directory, not a world file");
    }
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw WorldError("cannot open the file: " + std::string(std::strerror(errno)));
    }
    // Read in pieces, so that a file larger than any world is refused once it has
    // passed the limit, whatever it is (a device, a pipe, a growing file).
    std::string contents;
    std::array<char, 1U << 16U> piece{};
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) ||
           file.gcount() > 0) {
        contents.append(piece.data(), static_cast<std::size_t>(file.gcount()));
        if (contents.size() > kMaxWorldFileBytes) {
            throw WorldError("the file is larger than a world may be (at most " +
                             std::to_string(kMaxWorldFileBytes) + " bytes)");
        }
    }
    if (file.bad()) {
        throw WorldError("cannot read the file");
    }
    return ParseWorld(contents);
}

}  // namespace velkaro::simrunner
