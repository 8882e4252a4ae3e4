/*
 * Reads the individual values of a world file from nlohmann::json nodes. Each reader checks the
 * node's JSON type and bounds, and calls Fail with the value's path when it refuses it, so the
 * caller gets either a usable value or a JsonError. The readers build on one another: ReadUint32
 * narrows ReadUnsigned, ReadMsOrNever and ReadErrorCode hand numbers to ReadUint32, and ReadByte
 * reuses ParseHex for its string form. Two fixed tables, kNamedCodes and kBehaviours, map names to
 * values; a lookup scans its table linearly and, on a miss, lists every name in the error.
 */
#include "world/world_values.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "world/hex.h"
#include "world/strict_json.h"

namespace velkaro::worlds {

using nlohmann::json;

std::uint64_t ReadUnsigned(const json& value, const JsonPath& path, std::uint64_t max) {
    // nlohmann reports a non-negative integer literal as unsigned, so negative numbers and floats
    // such as 3.0 are refused here, before get() could convert them.
    if (!value.is_number_unsigned()) {
        Fail(path, "expected a non-negative integer, found " + Describe(value));
    }
    const std::uint64_t number = value.get<std::uint64_t>();
    // The bound is inclusive: with max 255, 255 is taken and 256 refused.
    if (number > max) {
        Fail(path, "value " + std::to_string(number) + " is too large (at most " +
                       std::to_string(max) + ")");
    }
    return number;
}

std::uint32_t ReadUint32(const json& value, const JsonPath& path) {
    // The cast cannot truncate, since ReadUnsigned has already refused anything above UINT32_MAX.
    return static_cast<std::uint32_t>(
        ReadUnsigned(value, path, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint32_t> ReadMsOrNever(const json& value, const JsonPath& path) {
    if (!value.is_string()) {
        // Every non-string, such as null or -1, is refused inside ReadUint32 with its message
        // about a non-negative integer.
        return ReadUint32(value, path);
    }
    // Only the exact lowercase "never" means nothing; "Never" or "" is refused.
    if (ReadString(value, path) != "never") {
        Fail(path, "expected a number of milliseconds or \"never\", found " + Describe(value));
    }
    return std::nullopt;
}

std::string_view ReadString(const json& value, const JsonPath& path) {
    if (!value.is_string()) {
        Fail(path, "expected a string, found " + Describe(value));
    }
    // The view points into the string held by the json node, so it is valid only while that node
    // lives.
    return value.get_ref<const std::string&>();
}

namespace {

// Only these four ASCII blanks separate bytes; a form feed, for instance, is reported as a
// non-hexadecimal character.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ShowChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII is shown quoted; any other byte, such as part of a UTF-8 sequence, is shown
    // in hex so the message stays readable.
    if (byte >= 0x20 && byte < 0x7F) {
        return std::string("'") + c + "'";
    }
    return "byte 0x" + HexByte(byte);
}

// Pairs of hex digits; blanks may separate bytes but not split one.
}  // namespace

// Positions in messages are 1-based. Example: "0a 1" yields byte 0x0a, then the lone '1' at
// character 4 fails because no second digit follows. Empty or all-blank text yields no bytes.
std::vector<std::uint8_t> ParseHex(std::string_view text, const JsonPath& path) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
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
        // Testing the second character for a blank first makes "0 a" an incomplete byte, not two
        // bytes.
        if (i + 1 >= text.size() || IsBlank(text[i + 1])) {
            Fail(path,
                 "character " + std::to_string(i + 1) + ": a byte needs two hexadecimal digits");
        }
        const int low = HexDigitValue(text[i + 1]);
        if (low < 0) {
            Fail(path, "character " + std::to_string(i + 2) + " (" + ShowChar(text[i + 1]) +
                           ") is not a hexadecimal digit");
        }
        // Example: "ff" gives 15 * 16 + 15 = 255.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

std::uint8_t ReadByte(const json& value, const JsonPath& path) {
    if (value.is_string()) {
        const auto bytes = ParseHex(value.get_ref<const std::string&>(), path);
        // ParseHex runs first, so a bad digit is reported with its position before the count is
        // checked; "" and "0102" fail here, while " 7f " is accepted.
        if (bytes.size() != 1) {
            Fail(path, "expected one byte as two hexadecimal digits, found " + Describe(value));
        }
        return bytes.front();
    }
    // A number must fall in 0..255, the same range as the string form.
    return static_cast<std::uint8_t>(ReadUnsigned(value, path, 255));
}

namespace {

struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

// The Windows errors a world may name, with their numbers, and the simulation's own codes.
constexpr std::array<NamedCode, 22> kNamedCodes = {{
    {"ERROR_SUCCESS", 0},
    {"ERROR_FILE_NOT_FOUND", kErrorFileNotFound},
    {"ERROR_PATH_NOT_FOUND", 3},
    {"ERROR_ACCESS_DENIED", 5},
    {"ERROR_INVALID_HANDLE", 6},
    {"ERROR_GEN_FAILURE", kErrorGenFailure},
    {"ERROR_INVALID_PARAMETER", 87},
    {"ERROR_BROKEN_PIPE", kErrorBrokenPipe},
    {"ERROR_SEM_TIMEOUT", 121},
    {"ERROR_INSUFFICIENT_BUFFER", 122},
    {"ERROR_PIPE_BUSY", kErrorPipeBusy},
    {"ERROR_NO_DATA", 232},
    {"ERROR_PIPE_NOT_CONNECTED", kErrorPipeNotConnected},
    {"ERROR_NO_MORE_ITEMS", 259},
    {"ERROR_OPERATION_ABORTED", 995},
    {"ERROR_IO_PENDING", 997},
    {"ERROR_DEVICE_NOT_CONNECTED", kErrorDeviceNotConnected},
    {"SIM_CODE_NO_TEXT", kSimCodeNoText},
    {"SIM_CODE_ONE_BYTE", kSimCodeOneByte},
    {"SIM_CODE_TWO_BYTES", kSimCodeTwoBytes},
    {"SIM_CODE_THREE_BYTES", kSimCodeThreeBytes},
    {"SIM_CODE_TOO_LONG", kSimCodeTooLong},
}};

}  // namespace

// A number, a "0x" hexadecimal string, or one of the names above.
std::uint32_t ReadErrorCode(const json& value, const JsonPath& path) {
    if (!value.is_string()) {
        // Non-string values are tested here only to give a message naming all three accepted
        // forms; ReadUint32 then enforces the 32-bit bound.
        if (!value.is_number_unsigned()) {
            Fail(path,
                 "expected an error code (a non-negative integer, a \"0x...\" string or a "
                 "name such as \"ERROR_GEN_FAILURE\"), found " +
                     Describe(value));
        }
        return ReadUint32(value, path);
    }
    const std::string_view text = value.get_ref<const std::string&>();
    // Names match exactly and case-sensitively, and are tried before the hex form.
    for (const auto& named : kNamedCodes) {
        if (text == named.name) {
            return named.code;
        }
    }
    // "0x" alone is too short for this branch and ends in the unknown-name message.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        // At most eight digits keeps the sum within 32 bits; leading zeros count, so nine digits
        // are refused whatever their value. Example: "0x79" gives 7 * 16 + 9 = 121.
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
    // The known names are joined in table order, separated by ", ".
    std::string names;
    for (const auto& named : kNamedCodes) {
        names += names.empty() ? "" : ", ";
        names += named.name;
    }
    Fail(path, "unknown error code name \"" + Printable(text) + "\" (known names: " + names + ")");
}

bool ReadBool(const json& value, const JsonPath& path) {
    // Only JSON true and false are accepted; 0, 1 and "true" are refused.
    if (!value.is_boolean()) {
        Fail(path, "expected true or false, found " + Describe(value));
    }
    return value.get<bool>();
}

// The numbers of the calls of one kind that a list names, each once.
std::set<std::uint32_t> ReadCallNumbers(const json& value, const JsonPath& path,
                                        std::string_view callName) {
    if (!value.is_array()) {
        Fail(path, "expected an array, found " + Describe(value));
    }
    std::set<std::uint32_t> calls;
    std::size_t i = 0;
    for (const json& item : value) {
        const JsonPath itemPath = path.Index(i++);
        // set::insert reports a duplicate, so the error names the path of the second occurrence
        // and shows its JSON text.
        if (!calls.insert(ReadUint32(item, itemPath)).second) {
            Fail(itemPath, std::string(callName) + " " + item.dump() + " is listed twice");
        }
    }
    return calls;
}

namespace {

// The longest setting value a world may give: far beyond any real one, and more than
// the program takes from an answer.
constexpr std::size_t kMaxSettingBytes = 1024;

}  // namespace

// Names stand unquoted in the transcript, and neither a name nor a value can hold the
// double quote that ends it in a command; a name is printable ASCII without blanks.
std::map<std::string, std::string> ReadSettings(const json& value, const JsonPath& path) {
    if (!value.is_object()) {
        Fail(path,
             "expected an object of setting names and their values, found " + Describe(value));
    }
    std::map<std::string, std::string> settings;
    for (const auto& [name, setting] : value.items()) {
        const JsonPath settingPath = path.Child(name);
        // Each name byte must lie between '!' and '~'. A byte above 0x7F fails whether char is
        // signed (negative, not above ' ') or unsigned (not below 0x7F).
        const bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return c > ' ' && c < 0x7F && c != '"' && c != '|' && c != '=';
        });
        if (!nameOk) {
            Fail(settingPath,
                 "a setting's name is printable ASCII without blanks, '\"', '|' "
                 "or '='");
        }
        // An empty value, or one holding blanks, is accepted; only double quotes and length are
        // checked.
        const std::string_view text = ReadString(setting, settingPath);
        if (text.find('"') != std::string_view::npos) {
            Fail(settingPath, "a setting's value cannot hold a double quote");
        }
        // The length is counted in bytes, not characters; exactly 1024 bytes is still accepted.
        if (text.size() > kMaxSettingBytes) {
            Fail(settingPath,
                 "a setting's value has at most " + std::to_string(kMaxSettingBytes) + " bytes");
        }
        settings.emplace(name, text);
    }
    return settings;
}

namespace {

constexpr std::array<NamedBehaviour, 5> kBehaviours = {{
    {"normal", DetailBehaviour::Normal, false},
    {"size-query-reports-nothing", DetailBehaviour::SizeQueryReportsNothing, false},
    {"reports-size", DetailBehaviour::ReportsSize, true},
    {"fetch-reports-other-size", DetailBehaviour::FetchReportsOtherSize, true},
    {"fetch-writes-no-path", DetailBehaviour::FetchWritesNoPath, false},
}};

}  // namespace

// The reference points into a static table, so it stays valid for the whole run.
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

std::string_view DetailBehaviourName(DetailBehaviour behaviour) {
    // This reverse lookup returns the first entry with that behaviour, and "unknown" for a value
    // the table lacks.
    for (const auto& named : kBehaviours) {
        if (named.behaviour == behaviour) {
            return named.name;
        }
    }
    return "unknown";
}

}  // namespace velkaro::worlds
