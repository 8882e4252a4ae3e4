/*
 * Turns the text of a world file into a World. ParseWorld refuses an empty text and hands the rest
 * to ReadJsonDocument, which does the syntax-level checks. ReadWorld then walks the resulting json
 * tree from the top, through ReadInterfaces, ReadInterface, ReadPrinter and ReadReply down to
 * small readers of numbers, hex strings, error codes and names. Each object reader first checks
 * the object's keys against its key table with ExpectObject, then reads its members in a fixed
 * order. The first problem throws WorldError through Fail, naming its JSON path, and ends the
 * read. Reply byte totals are checked as they grow, per printer and per world.
 */
#include "world_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/sim/sim_devices.h"
#include "platform/types.h"
#include "transcript_text.h"
#include "world_document.h"
#include "world_path.h"

namespace velkaro::simrunner {

namespace {

using nlohmann::json;

// The keys each object of the format allows besides "comment", in the order of
// the format's tables in docs/worlds.md; an error about a key names them in this order.
constexpr std::array<std::string_view, 11> kWorldKeys = {
    "description",  "interfaces",     "class_devs_error",   "create_event_failures",
    "close_window", "failing_waits",  "failing_cancels",    "failing_closes",
    "args",         "log_file_error", "interactive_session"};
constexpr std::array<std::string_view, 5> kInterfaceKeys = {"path", "flags", "detail", "printer",
                                                            "open_error"};
constexpr std::array<std::string_view, 2> kDetailKeys = {"behaviour", "size"};
constexpr std::array<std::string_view, 18> kPrinterKeys = {
    "replies",        "failing_writes",       "write_error",
    "failing_opens",  "open_error",           "hang_up_read_ms",
    "short_writes",   "failing_reads",        "unplugged",
    "hanging_writes", "late_cancel_ms",       "settings",
    "ignores_setvar", "never_answers_getvar", "answer_delay_ms",
    "answer_split",   "waiting_output",       "restart"};
constexpr std::array<std::string_view, 2> kAnswerSplitKeys = {"bytes", "gap_ms"};
constexpr std::array<std::string_view, 2> kRestartKeys = {"away_ms", "keeps_settings"};
constexpr std::array<std::string_view, 8> kReplyKeys = {"hex",      "text",  "count",   "fill",
                                                        "delay_ms", "error", "arrives", "endless"};
constexpr std::array<std::string_view, 2> kCloseWindowKeys = {"during", "index"};
// The elements of the lists of calls: the call's number first, then what it does.
constexpr std::array<std::string_view, 2> kFailingCallKeys = {"call", "error"};
constexpr std::array<std::string_view, 2> kFailingReadKeys = {"read", "error"};
constexpr std::array<std::string_view, 2> kShortWriteKeys = {"write", "bytes"};

// The key tables published through DocumentedObjects, one per kind of object with its heading. The
// detail object and the elements of the call lists are not among these seven.
constexpr std::array<FormatObject, 7> kDocumentedObjects = {{
    {"Top level", kWorldKeys},
    {"Interface", kInterfaceKeys},
    {"Printer", kPrinterKeys},
    {"Answer split", kAnswerSplitKeys},
    {"Restart", kRestartKeys},
    {"Reply", kReplyKeys},
    {"Close action", kCloseWindowKeys},
}};

// Only a value the json library stores as unsigned passes. The document reader holds every
// non-negative integer, "-0" included, that way, so a negative integer or a float such as 1.0 is
// refused with a description of what was found. `max` is each caller's own bound: ReadByte passes
// 255, so 256 fails as "too large (at most 255)".
std::uint64_t ReadUnsigned(const json& value, const JsonPath& path, std::uint64_t max) {
    if (!value.is_number_unsigned()) {
        Fail(path, "expected a non-negative integer, found " + Describe(value));
    }
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > max) {
        Fail(path, "value " + std::to_string(number) + " is too large (at most " +
                       std::to_string(max) + ")");
    }
    return number;
}

std::uint32_t ReadUint32(const json& value, const JsonPath& path) {
    // The cast cannot lose bits, because ReadUnsigned has already refused anything above
    // 4294967295.
    return static_cast<std::uint32_t>(
        ReadUnsigned(value, path, std::numeric_limits<std::uint32_t>::max()));
}

std::string_view ReadString(const json& value, const JsonPath& path) {
    if (!value.is_string()) {
        Fail(path, "expected a string, found " + Describe(value));
    }
    // The view points into the string held by the json tree, so it stays valid only as long as
    // that tree.
    return value.get_ref<const std::string&>();
}

// The four characters JSON itself treats as whitespace; here they may separate hex bytes.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Used in hex error messages. A printable ASCII character is shown quoted, e.g. 'g'; any other
// byte is shown as its value, e.g. a tab as "byte 0x09", so the message stays on one readable
// line.
std::string ShowChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
        return std::string("'") + c + "'";
    }
    return "byte 0x" + HexByte(byte);
}

// Pairs of hex digits; blanks may separate bytes but not split one.
std::vector<std::uint8_t> ParseHex(std::string_view text, const JsonPath& path) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    // Reads two characters per byte and skips blanks only between bytes; positions in the messages
    // count from 1. For "0A 1": '0' and 'A' give 0x0A, the blank is skipped, and the '1' at
    // character 4 has nothing after it, so the error is "character 4: a byte needs two hexadecimal
    // digits". A text that is empty or all blanks gives no bytes.
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        const int high = HexDigitValue(text[i]);
        if (high < 0) {
            Fail(path, "character " + std::to_string(i + 1) + " (" + ShowChar(text[i]) +
                           ") is not a hexadecimal digit");
        }
        // A blank as the second character is refused rather than skipped, so "A B" is an error and
        // not the byte 0xAB.
        if (i + 1 >= text.size() || IsBlank(text[i + 1])) {
            Fail(path,
                 "character " + std::to_string(i + 1) + ": a byte needs two hexadecimal digits");
        }
        const int low = HexDigitValue(text[i + 1]);
        if (low < 0) {
            Fail(path, "character " + std::to_string(i + 2) + " (" + ShowChar(text[i + 1]) +
                           ") is not a hexadecimal digit");
        }
        // E.g. "7F" gives 7 * 16 + 15 = 127.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

// A fill byte may be a hex string or a number from 0 to 255. The string must give exactly one
// byte, so "" and "0102" are refused here, after ParseHex has refused any malformed digits.
std::uint8_t ReadByte(const json& value, const JsonPath& path) {
    if (value.is_string()) {
        const auto bytes = ParseHex(value.get_ref<const std::string&>(), path);
        if (bytes.size() != 1) {
            Fail(path, "expected one byte as two hexadecimal digits, found " + Describe(value));
        }
        return bytes.front();
    }
    return static_cast<std::uint8_t>(ReadUnsigned(value, path, 255));
}

// One entry of the table of error code names that worlds may write in place of a number.
struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

// Matched exactly, case included, by ReadErrorCode. The same order is used to list the known names
// when a name is not found.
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
std::uint32_t ReadErrorCode(const json& value, const JsonPath& path) {
    // A plain number goes through ReadUint32, so its range is 0 to 4294967295.
    if (!value.is_string()) {
        if (!value.is_number_unsigned()) {
            Fail(path,
                 "expected an error code (a non-negative integer, a \"0x...\" string or a "
                 "name such as \"ERROR_GEN_FAILURE\"), found " +
                     Describe(value));
        }
        return ReadUint32(value, path);
    }
    const std::string_view text = value.get_ref<const std::string&>();
    // Names are tried before the hexadecimal form.
    for (const auto& named : kNamedCodes) {
        if (text == named.name) {
            return named.code;
        }
    }
    // "0x" alone has only two characters, so it is not taken as hexadecimal; it falls through to
    // the unknown-name error. Both 'x' and the digits may be in either case.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        // Eight digits at most, so the accumulation below never passes 32 bits. "0x1F" gives 1 *
        // 16 + 15 = 31. "0x000000001" has nine digits and is refused, even though its value is
        // small.
        if (digits.size() <= 8 && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return HexDigitValue(c) >= 0; })) {
            std::uint32_t code = 0;
            for (const char c : digits) {
                code = code * 16U + static_cast<std::uint32_t>(HexDigitValue(c));
            }
            return code;
        }
        Fail(path, "\"" + Printable(text) + "\" is not a 32-bit hexadecimal number");
    }
    // Any other string, including a decimal number written in quotes such as "5", is reported as
    // an unknown name, together with every known name.
    std::string names;
    for (const auto& named : kNamedCodes) {
        names += names.empty() ? "" : ", ";
        names += named.name;
    }
    Fail(path, "unknown error code name \"" + Printable(text) + "\" (known names: " + names + ")");
}

// `needsSize` marks the behaviours that must be written in object form, with a size.
struct NamedBehaviour {
    std::string_view name;
    sim::DetailBehaviour behaviour;
    bool needsSize;
};

// Also the table DetailBehaviourName searches in reverse, so one entry makes a name both readable
// and printable.
constexpr std::array<NamedBehaviour, 5> kBehaviours = {{
    {"normal", sim::DetailBehaviour::Normal, false},
    {"size-query-reports-nothing", sim::DetailBehaviour::SizeQueryReportsNothing, false},
    {"reports-size", sim::DetailBehaviour::ReportsSize, true},
    {"fetch-reports-other-size", sim::DetailBehaviour::FetchReportsOtherSize, true},
    {"fetch-writes-no-path", sim::DetailBehaviour::FetchWritesNoPath, false},
}};

// Linear search. On a miss, Fail throws with every known name listed, so control never reaches the
// end of the function.
const NamedBehaviour& FindBehaviour(std::string_view name, const JsonPath& path) {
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

// Two forms are accepted: a bare behaviour name for the behaviours without a size, or
// {"behaviour": ..., "size": N}. The size must be present exactly when the behaviour needs one.
// For example, {"behaviour": "reports-size"} fails at .size with "missing", and a bare
// "reports-size" is refused with the object form spelled out.
void ReadDetail(const json& value, const JsonPath& path, sim::InterfaceSetup& out) {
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
    ExpectObject(value, path, kDetailKeys);
    const json* behaviour = Member(value, "behaviour");
    if (behaviour == nullptr) {
        Fail(path.Child("behaviour"), "missing");
    }
    const JsonPath behaviourPath = path.Child("behaviour");
    const auto& named = FindBehaviour(ReadString(*behaviour, behaviourPath), behaviourPath);
    out.detail = named.behaviour;
    const json* size = Member(value, "size");
    if (named.needsSize && size == nullptr) {
        Fail(path.Child("size"), "missing: \"" + std::string(named.name) + "\" needs a size");
    }
    if (!named.needsSize && size != nullptr) {
        Fail(path.Child("size"), "\"" + std::string(named.name) +
                                     "\" takes no size (only reports-size and "
                                     "fetch-reports-other-size do)");
    }
    if (size != nullptr) {
        // reportedSize is written only when a size was given; otherwise it keeps InterfaceSetup's
        // value.
        out.reportedSize = ReadUint32(*size, path.Child("size"));
    }
}

// Checked as the replies are read, so that a small file cannot make the reader
// hold more than about the limit before it is refused.
void CheckReplyTotal(std::size_t total, const JsonPath& path) {
    // The comparison is strict, so a world whose replies total exactly kMaxWorldReplyBytes is
    // accepted.
    if (total > kMaxWorldReplyBytes) {
        Fail(path, "the replies of this world come to more than " +
                       std::to_string(kMaxWorldReplyBytes) + " bytes, the most a world may have");
    }
}

// A reply is a set of bytes or an error, never both. The checks run in a fixed order, and that
// order decides which message is shown: {"error": ..., "fill": "00"} reports that fill needs count
// before anything about the error.
sim::ReplySetup ReadReply(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kReplyKeys);
    sim::ReplySetup reply;
    const json* hex = Member(value, "hex");
    const json* text = Member(value, "text");
    const json* count = Member(value, "count");
    const json* fill = Member(value, "fill");
    const json* error = Member(value, "error");
    // hex and text are alternatives; a reply built from both would have no single byte order to
    // follow.
    if (hex != nullptr && text != nullptr) {
        Fail(path, "give either hex or text, not both");
    }
    if (fill != nullptr && count == nullptr) {
        Fail(path.Child("fill"), "fill needs count, the total length of the reply");
    }
    if (error != nullptr) {
        if (hex != nullptr || text != nullptr || count != nullptr) {
            Fail(path.Child("error"),
                 "a reply that ends its read with an error delivers "
                 "no bytes: leave out hex, text and count");
        }
        reply.error = ReadErrorCode(*error, path.Child("error"));
    } else if (hex == nullptr && text == nullptr && count == nullptr) {
        Fail(path, "a reply needs hex, text, count or error");
    }
    // The only known moment is "as-the-wait-times-out". It sets atWaitTimeout and excludes
    // delay_ms, so a reply has one way to be timed.
    if (const json* arrives = Member(value, "arrives")) {
        const JsonPath arrivesPath = path.Child("arrives");
        const std::string_view moment = ReadString(*arrives, arrivesPath);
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
        const JsonPath hexPath = path.Child("hex");
        reply.bytes = ParseHex(ReadString(*hex, hexPath), hexPath);
    }
    if (text != nullptr) {
        const std::string_view chars = ReadString(*text, path.Child("text"));
        // Text is taken byte for byte as the JSON string holds it, with no conversion.
        reply.bytes.assign(chars.begin(), chars.end());
    }
    // Checked before count pads the reply, so an overlong hex or text is refused on its own.
    if (reply.bytes.size() > kMaxReplyBytes) {
        Fail(path, "the reply has " + std::to_string(reply.bytes.size()) +
                       " bytes; a reply has at most " + std::to_string(kMaxReplyBytes));
    }
    // count is the total length. The given bytes come first and the rest is filler, 0 unless fill
    // is given. Text "OK" with count 5 and fill "20" gives 'O', 'K', 0x20, 0x20, 0x20. Because
    // count is itself bounded by kMaxReplyBytes, padding cannot pass that limit.
    if (count != nullptr) {
        const auto total =
            static_cast<std::size_t>(ReadUnsigned(*count, path.Child("count"), kMaxReplyBytes));
        if (total < reply.bytes.size()) {
            Fail(path.Child("count"), "count " + std::to_string(total) + " is smaller than the " +
                                          std::to_string(reply.bytes.size()) +
                                          " bytes given by hex or text");
        }
        const std::uint8_t filler = fill != nullptr ? ReadByte(*fill, path.Child("fill")) : 0;
        reply.bytes.resize(total, filler);
    }
    if (const json* delay = Member(value, "delay_ms")) {
        reply.delayMs = ReadUint32(*delay, path.Child("delay_ms"));
    }
    if (const json* endless = Member(value, "endless")) {
        if (!endless->is_boolean()) {
            Fail(path.Child("endless"), "expected true or false, found " + Describe(*endless));
        }
        reply.endless = endless->get<bool>();
    }
    return reply;
}

// An array of {INDEX_KEY: N, VALUE_KEY: ...}, with the two keys in that order:
// which calls of a kind fail, and how.
template <typename ReadValue>
std::map<std::uint32_t, std::uint32_t> ReadIndexedCalls(const json& value, const JsonPath& path,
                                                        const std::array<std::string_view, 2>& keys,
                                                        ReadValue readValue) {
    // Each item must be an object with exactly these two keys, both required; when both are
    // missing, the index key is the one named. A call number that repeats is refused at its index
    // key. The result is keyed by call number, so its order is numeric whatever the order in the
    // file.
    const std::string_view indexKey = keys[0];
    const std::string_view valueKey = keys[1];
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::map<std::uint32_t, std::uint32_t> calls;
    std::size_t i = 0;
    for (const json& item : value) {
        const JsonPath itemPath = path.Index(i++);
        ExpectObject(item, itemPath, keys);
        const json* index = Member(item, indexKey);
        const json* second = Member(item, valueKey);
        if (index == nullptr || second == nullptr) {
            Fail(itemPath.Child(index == nullptr ? indexKey : valueKey), "missing");
        }
        const std::uint32_t call = ReadUint32(*index, itemPath.Child(indexKey));
        // readValue reads the second member at its own path, so its messages point at that member.
        // emplace reports a duplicate only after the value has been read, so a bad value in a
        // repeated item is reported first.
        if (!calls.emplace(call, readValue(*second, itemPath.Child(valueKey))).second) {
            Fail(itemPath.Child(indexKey),
                 std::string(indexKey) + " " + std::to_string(call) + " is listed twice");
        }
    }
    return calls;
}

// The lists of failing reads, waits, cancels and closes: call number to the error code that call
// ends with.
std::map<std::uint32_t, std::uint32_t> ReadFailingCalls(
    const json& value, const JsonPath& path, const std::array<std::string_view, 2>& keys) {
    return ReadIndexedCalls(value, path, keys, ReadErrorCode);
}

// The numbers of the calls of one kind that a list names, each once.
std::set<std::uint32_t> ReadCallNumbers(const json& value, const JsonPath& path,
                                        std::string_view callName) {
    // The elements are bare numbers, each checked with ReadUint32. For [2, 5, 2], the error is at
    // [2]: "write 2 is listed twice".
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::set<std::uint32_t> calls;
    std::size_t i = 0;
    for (const json& item : value) {
        const JsonPath itemPath = path.Index(i++);
        if (!calls.insert(ReadUint32(item, itemPath)).second) {
            Fail(itemPath, std::string(callName) + " " + item.dump() + " is listed twice");
        }
    }
    return calls;
}

// The two moments a printer can be unplugged, by their exact names.
sim::Unplug ReadUnplug(const json& value, const JsonPath& path) {
    const std::string_view moment = ReadString(value, path);
    if (moment == "before-open") {
        return sim::Unplug::BeforeOpen;
    }
    if (moment == "after-write") {
        return sim::Unplug::AfterWrite;
    }
    Fail(path, "unknown moment \"" + Printable(moment) + "\" (known: before-open, after-write)");
}

bool ReadBool(const json& value, const JsonPath& path) {
    if (!value.is_boolean()) {
        Fail(path, "expected true or false, found " + Describe(value));
    }
    return value.get<bool>();
}

// The longest setting value a world may give: far beyond any real one, and more than
// the program takes from an answer.
constexpr std::size_t kMaxSettingBytes = 1024;

// Names stand unquoted in the transcript, and neither a name nor a value can hold the
// double quote that ends it in a command; a name is printable ASCII without blanks.
std::map<std::string, std::string> ReadSettings(const json& value, const JsonPath& path) {
    // The reader of the document has already refused repeated keys, so each name arrives once; the
    // map keeps them sorted by name. An empty value is allowed.
    if (!value.is_object()) {
        Fail(path,
             "expected an object of setting names and their values, found " + Describe(value));
    }
    std::map<std::string, std::string> settings;
    for (const auto& [name, setting] : value.items()) {
        const JsonPath settingPath = path.Child(name);
        // `c > ' '` rules out blanks and control bytes. Bytes from 0x80 up fail either that test
        // or `c < 0x7F`, whether char is signed or not.
        const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return c > ' ' && c < 0x7F && c != '"' && c != '|' && c != '=';
        });
        if (!nameOk) {
            Fail(settingPath,
                 "a setting's name is printable ASCII without blanks, '\"', '|' "
                 "or '='");
        }
        const std::string_view text = ReadString(setting, settingPath);
        if (text.find('"') != std::string_view::npos) {
            Fail(settingPath, "a setting's value cannot hold a double quote");
        }
        if (text.size() > kMaxSettingBytes) {
            Fail(settingPath,
                 "a setting's value has at most " + std::to_string(kMaxSettingBytes) + " bytes");
        }
        settings.emplace(name, text);
    }
    return settings;
}

// Both keys are required. The first piece must hold at least one byte, but a gap of 0 ms is
// accepted.
sim::PrinterSetup::AnswerSplit ReadAnswerSplit(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kAnswerSplitKeys);
    sim::PrinterSetup::AnswerSplit split;
    for (const std::string_view key : kAnswerSplitKeys) {
        if (Member(value, key) == nullptr) {
            Fail(path.Child(key), "missing");
        }
    }
    split.bytes = ReadUint32(*Member(value, "bytes"), path.Child("bytes"));
    if (split.bytes == 0) {
        Fail(path.Child("bytes"), "the first piece has at least one byte");
    }
    split.gapMs = ReadUint32(*Member(value, "gap_ms"), path.Child("gap_ms"));
    return split;
}

sim::PrinterSetup::Restart ReadRestart(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kRestartKeys);
    sim::PrinterSetup::Restart restart;
    const json* away = Member(value, "away_ms");
    const JsonPath awayPath = path.Child("away_ms");
    if (away == nullptr) {
        Fail(awayPath, "missing: how long the printer is away, or \"never\"");
    }
    // "never" leaves awayMs at Restart's own value, and any other string is refused. A number is
    // read as milliseconds.
    if (away->is_string()) {
        if (ReadString(*away, awayPath) != "never") {
            Fail(awayPath,
                 "expected a number of milliseconds or \"never\", found " + Describe(*away));
        }
    } else {
        restart.awayMs = ReadUint32(*away, awayPath);
    }
    if (const json* keeps = Member(value, "keeps_settings")) {
        restart.keepsSettings = ReadBool(*keeps, path.Child("keeps_settings"));
    }
    return restart;
}

// Every member is optional and read in a fixed order. short_writes is read after failing_writes,
// and hanging_writes after both, because they are checked against those lists: one write number
// cannot be in two of them.
sim::PrinterSetup ReadPrinter(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kPrinterKeys);
    sim::PrinterSetup printer;
    if (const json* replies = Member(value, "replies")) {
        const JsonPath repliesPath = path.Child("replies");
        if (!replies->is_array()) {
            Fail(repliesPath, "expected an array, found " + Describe(*replies));
        }
        printer.replies.reserve(replies->size());
        std::size_t total = 0;
        std::size_t i = 0;
        for (const json& reply : *replies) {
            const JsonPath replyPath = repliesPath.Index(i++);
            printer.replies.push_back(ReadReply(reply, replyPath));
            // The running total is checked after each reply, so a file with many large replies is
            // refused at the first reply that passes the limit, without reading the rest.
            total += printer.replies.back().bytes.size();
            CheckReplyTotal(total, replyPath);
        }
    }
    if (const json* failing = Member(value, "failing_writes")) {
        printer.failingWrites = ReadCallNumbers(*failing, path.Child("failing_writes"), "write");
    }
    if (const json* error = Member(value, "write_error")) {
        printer.writeError = ReadErrorCode(*error, path.Child("write_error"));
    }
    if (const json* failing = Member(value, "failing_opens")) {
        printer.failingOpens = ReadCallNumbers(*failing, path.Child("failing_opens"), "open");
    }
    if (const json* error = Member(value, "open_error")) {
        printer.openError = ReadErrorCode(*error, path.Child("open_error"));
    }
    if (const json* hangUp = Member(value, "hang_up_read_ms")) {
        printer.hangUpReadMs = ReadUint32(*hangUp, path.Child("hang_up_read_ms"));
    }
    if (const json* shortWrites = Member(value, "short_writes")) {
        printer.shortWrites =
            ReadIndexedCalls(*shortWrites, path.Child("short_writes"), kShortWriteKeys, ReadUint32);
        for (const auto& [write, bytes] : printer.shortWrites) {
            if (printer.failingWrites.count(write) > 0) {
                Fail(path.Child("short_writes"),
                     "write " + std::to_string(write) + " is also listed in failing_writes");
            }
        }
    }
    if (const json* failingReads = Member(value, "failing_reads")) {
        printer.failingReads =
            ReadFailingCalls(*failingReads, path.Child("failing_reads"), kFailingReadKeys);
    }
    if (const json* unplugged = Member(value, "unplugged")) {
        printer.unplugged = ReadUnplug(*unplugged, path.Child("unplugged"));
    }
    if (const json* hanging = Member(value, "hanging_writes")) {
        printer.hangingWrites = ReadCallNumbers(*hanging, path.Child("hanging_writes"), "write");
        for (const auto write : printer.hangingWrites) {
            if (printer.failingWrites.count(write) > 0 || printer.shortWrites.count(write) > 0) {
                Fail(path.Child("hanging_writes"),
                     "write " + std::to_string(write) +
                         " is also listed in failing_writes or short_writes");
            }
        }
    }
    if (const json* late = Member(value, "late_cancel_ms")) {
        const JsonPath latePath = path.Child("late_cancel_ms");
        if (late->is_string()) {
            if (ReadString(*late, latePath) != "never") {
                Fail(latePath,
                     "expected a number of milliseconds or \"never\", found " + Describe(*late));
            }
            // "never" sets cancelNeverEnds and leaves lateCancelMs as it was; a number sets
            // lateCancelMs only.
            printer.cancelNeverEnds = true;
        } else {
            printer.lateCancelMs = ReadUint32(*late, latePath);
        }
    }
    if (const json* settings = Member(value, "settings")) {
        printer.settings = ReadSettings(*settings, path.Child("settings"));
    }
    if (const json* ignores = Member(value, "ignores_setvar")) {
        printer.ignoresSetvar = ReadBool(*ignores, path.Child("ignores_setvar"));
    }
    if (const json* never = Member(value, "never_answers_getvar")) {
        // The file states the exception, "never answers", and the setup keeps the opposite flag,
        // so true here clears answersGetvar.
        printer.answersGetvar = !ReadBool(*never, path.Child("never_answers_getvar"));
    }
    if (const json* delay = Member(value, "answer_delay_ms")) {
        printer.answerDelayMs = ReadUint32(*delay, path.Child("answer_delay_ms"));
    }
    if (const json* waiting = Member(value, "waiting_output")) {
        const JsonPath waitingPath = path.Child("waiting_output");
        // Output waiting from before the run uses the reply format but only its byte keys. The
        // timing and error keys are refused here with a specific message before ReadReply, which
        // would otherwise accept them. A value that is not an object is left to ReadReply's
        // ExpectObject to report.
        for (const std::string_view key : {"delay_ms", "error", "arrives", "endless"}) {
            if (waiting->is_object() && Member(*waiting, key) != nullptr) {
                Fail(waitingPath.Child(key),
                     "output waiting from before the run has only bytes: "
                     "give hex or text, and count and fill");
            }
        }
        printer.waitingOutput = ReadReply(*waiting, waitingPath).bytes;
    }
    if (const json* split = Member(value, "answer_split")) {
        printer.answerSplit = ReadAnswerSplit(*split, path.Child("answer_split"));
    }
    if (const json* restart = Member(value, "restart")) {
        printer.restart = ReadRestart(*restart, path.Child("restart"));
    }
    return printer;
}

// path is the one required member. printer and open_error exclude each other: an open error
// belongs to an interface with no printer behind it.
sim::InterfaceSetup ReadInterface(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kInterfaceKeys);
    sim::InterfaceSetup item;
    const json* devicePath = Member(value, "path");
    if (devicePath == nullptr) {
        Fail(path.Child("path"), "missing: every interface needs its device path");
    }
    item.path = ReadString(*devicePath, path.Child("path"));
    if (item.path.find('\0') != std::string::npos) {
        Fail(path.Child("path"), "a device path cannot contain a NUL character");
    }
    if (const json* flags = Member(value, "flags")) {
        item.flags = ReadUint32(*flags, path.Child("flags"));
    }
    if (const json* detail = Member(value, "detail")) {
        ReadDetail(*detail, path.Child("detail"), item);
    }
    const json* printer = Member(value, "printer");
    const json* openError = Member(value, "open_error");
    if (printer != nullptr && openError != nullptr) {
        Fail(path.Child("open_error"),
             "only an interface without a printer has an open error (its path cannot be opened)");
    }
    if (printer != nullptr) {
        item.printer = ReadPrinter(*printer, path.Child("printer"));
    }
    if (openError != nullptr) {
        item.openError = ReadErrorCode(*openError, path.Child("open_error"));
    }
    return item;
}

// Both members are required. index is bounded by INT_MAX, so the cast to int keeps its value.
CloseWindowAction ReadCloseWindow(const json& value, const JsonPath& path) {
    ExpectObject(value, path, kCloseWindowKeys);
    CloseWindowAction action;
    const json* during = Member(value, "during");
    if (during == nullptr) {
        Fail(path.Child("during"), "missing (\"process-messages\" or \"message-box\")");
    }
    const JsonPath duringPath = path.Child("during");
    const std::string_view kind = ReadString(*during, duringPath);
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
        Fail(path.Child("index"), "missing: the zero-based number of the call or box");
    }
    action.index = static_cast<int>(ReadUnsigned(*index, path.Child("index"), INT_MAX));
    return action;
}

// The interfaces in bus order. A device path that an earlier interface has is a
// problem at the later one: the simulation finds a device by its path, as Windows
// does.
std::vector<sim::InterfaceSetup> ReadInterfaces(const json& value, const JsonPath& path) {
    // seenPaths maps each device path to the index of the first interface that had it, so the
    // error can name that interface. Paths are compared byte for byte.
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::vector<sim::InterfaceSetup> interfaces;
    interfaces.reserve(value.size());
    std::unordered_map<std::string, std::size_t> seenPaths(value.size());
    // ReadPrinter limits each printer's replies; this total adds every printer's replies and
    // waiting output across the whole world. Two printers each under the limit can still fail
    // together here, at the second one.
    std::size_t replyTotal = 0;
    for (const json& item : value) {
        const std::size_t index = interfaces.size();
        const JsonPath itemPath = path.Index(index);
        sim::InterfaceSetup read = ReadInterface(item, itemPath);
        const auto [seen, added] = seenPaths.emplace(read.path, index);
        if (!added) {
            Fail(itemPath.Child("path"), "the same device path as " +
                                             path.Index(seen->second).Text() +
                                             ".path; device paths are unique on a bus");
        }
        if (read.printer) {
            for (const auto& reply : read.printer->replies) {
                replyTotal += reply.bytes.size();
            }
            replyTotal += read.printer->waitingOutput.size();
            CheckReplyTotal(replyTotal, itemPath);
        }
        interfaces.push_back(std::move(read));
    }
    return interfaces;
}

// Only interfaces is required, and [] is accepted. After ExpectObject has checked the keys,
// members are read in this fixed order, so when several are wrong the first one in this order is
// reported, whatever their order in the file.
World ReadWorld(const json& root) {
    const JsonPath path;
    ExpectObject(root, path, kWorldKeys);
    World world;
    if (const json* description = Member(root, "description")) {
        world.description = ReadString(*description, path.Child("description"));
    }
    const json* interfaces = Member(root, "interfaces");
    const JsonPath interfacesPath = path.Child("interfaces");
    if (interfaces == nullptr) {
        Fail(interfacesPath, "missing: list the interfaces in bus order ([] for none)");
    }
    world.simulated.interfaces = ReadInterfaces(*interfaces, interfacesPath);
    if (const json* error = Member(root, "class_devs_error")) {
        world.simulated.classDevsError = ReadErrorCode(*error, path.Child("class_devs_error"));
    }
    if (const json* failures = Member(root, "create_event_failures")) {
        world.simulated.createEventFailures =
            ReadUint32(*failures, path.Child("create_event_failures"));
    }
    if (const json* close = Member(root, "close_window")) {
        world.closeWindow = ReadCloseWindow(*close, path.Child("close_window"));
    }
    if (const json* waits = Member(root, "failing_waits")) {
        world.simulated.failingWaits =
            ReadFailingCalls(*waits, path.Child("failing_waits"), kFailingCallKeys);
    }
    if (const json* cancels = Member(root, "failing_cancels")) {
        world.simulated.failingCancels =
            ReadFailingCalls(*cancels, path.Child("failing_cancels"), kFailingCallKeys);
    }
    if (const json* closes = Member(root, "failing_closes")) {
        world.simulated.failingCloses =
            ReadFailingCalls(*closes, path.Child("failing_closes"), kFailingCallKeys);
    }
    if (const json* args = Member(root, "args")) {
        const JsonPath argsPath = path.Child("args");
        if (!args->is_array()) {
            Fail(argsPath, "expected an array of strings, found " + Describe(*args));
        }
        std::size_t arg = 0;
        // Each argument must be a string; the message names the position of the first one that is
        // not.
        for (const json& item : *args) {
            world.args.emplace_back(ReadString(item, argsPath.Index(arg++)));
        }
    }
    if (const json* error = Member(root, "log_file_error")) {
        world.host.createFileError = ReadErrorCode(*error, path.Child("log_file_error"));
    }
    if (const json* interactive = Member(root, "interactive_session")) {
        if (!interactive->is_boolean()) {
            Fail(path.Child("interactive_session"),
                 "expected true or false, found " + Describe(*interactive));
        }
        world.interactiveSession = interactive->get<bool>();
    }
    return world;
}

}  // namespace

// The reverse of FindBehaviour over the same table; it returns "unknown" for a value the table
// does not hold.
std::string_view DetailBehaviourName(sim::DetailBehaviour behaviour) {
    for (const auto& named : kBehaviours) {
        if (named.behaviour == behaviour) {
            return named.name;
        }
    }
    return "unknown";
}

std::span<const FormatObject> DocumentedObjects() { return kDocumentedObjects; }

World ParseWorld(std::string_view jsonText) {
    // Caught here so that an empty file gets its own message rather than a syntax error at its
    // first character.
    if (jsonText.empty()) {
        throw WorldError("the file is empty; a world is one JSON object");
    }
    try {
        return ReadWorld(ReadJsonDocument(jsonText));
    } catch (const json::exception& error) {
        // Every library error of the parse comes through the document's reader; this
        // is for one the reading itself might meet, and says so rather than abort.
        throw WorldError("the world cannot be read (JSON library error " +
                         std::to_string(error.id) + ")");
    }
}

// ReadFileText refuses a file larger than a world may be, and "world" names the kind of file in
// its messages.
World LoadWorldFile(const std::string& fileName) {
    return ParseWorld(ReadFileText(fileName, "world"));
}

}  // namespace velkaro::simrunner
