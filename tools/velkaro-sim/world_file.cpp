#include "world_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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
    return path + "[" +
           json(std::string(key)).dump(-1, ' ', false, json::error_handler_t::replace) + "]";
}

std::string IndexPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// What was found instead, short enough for one error line.
std::string Describe(const json& value) {
    std::string shown = value.dump(-1, ' ', false, json::error_handler_t::replace);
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
        Fail(path, "\"" + text + "\" is not a 32-bit hexadecimal number");
    }
    std::string names;
    for (const auto& named : kNamedCodes) {
        names += names.empty() ? "" : ", ";
        names += named.name;
    }
    Fail(path, "unknown error code name \"" + text + "\" (known names: " + names + ")");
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
    Fail(path, "unknown detail behaviour \"" + name + "\" (known: " + names + ")");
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

sim::ReplySpec ReadReply(const json& value, const std::string& path) {
    ExpectObject(value, path, {"hex", "text", "count", "fill", "delay_ms"});
    sim::ReplySpec reply;
    const json* hex = Member(value, "hex");
    const json* text = Member(value, "text");
    const json* count = Member(value, "count");
    const json* fill = Member(value, "fill");
    if (hex != nullptr && text != nullptr) {
        Fail(path, "give either hex or text, not both");
    }
    if (fill != nullptr && count == nullptr) {
        Fail(ChildPath(path, "fill"), "fill needs count, the total length of the reply");
    }
    if (hex == nullptr && text == nullptr && count == nullptr) {
        Fail(path, "a reply needs hex, text or count");
    }
    if (hex != nullptr) {
        const std::string hexPath = ChildPath(path, "hex");
        reply.bytes = ParseHex(ReadString(*hex, hexPath), hexPath);
    }
    if (text != nullptr) {
        const std::string& chars = ReadString(*text, ChildPath(path, "text"));
        reply.bytes.assign(chars.begin(), chars.end());
    }
    if (count != nullptr) {
        // Far beyond any real reply, and keeps a typo from exhausting memory.
        constexpr std::uint64_t kMaxReply = 1U << 20U;
        const auto total =
            static_cast<std::size_t>(ReadUnsigned(*count, ChildPath(path, "count"), kMaxReply));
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

sim::PrinterSpec ReadPrinter(const json& value, const std::string& path) {
    ExpectObject(value, path,
                 {"replies", "failing_writes", "write_error", "failing_opens", "open_error",
                  "hang_up_read_ms"});
    sim::PrinterSpec printer;
    if (const json* replies = Member(value, "replies")) {
        const std::string repliesPath = ChildPath(path, "replies");
        if (!replies->is_array()) {
            Fail(repliesPath, "expected an array, found " + Describe(*replies));
        }
        for (std::size_t i = 0; i < replies->size(); ++i) {
            printer.replies.push_back(ReadReply((*replies)[i], IndexPath(repliesPath, i)));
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
        Fail(duringPath, "unknown moment \"" + kind + "\" (known: process-messages, message-box)");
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
    ExpectObject(root, path,
                 {"description", "interfaces", "class_devs_error", "create_event_failures",
                  "close_window", "args", "log_file_error"});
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
    for (std::size_t i = 0; i < interfaces->size(); ++i) {
        const std::string itemPath = IndexPath(interfacesPath, i);
        world.simulated.interfaces.push_back(ReadInterface((*interfaces)[i], itemPath));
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

// Builds the document as json::parse would, and refuses a key repeated in one
// object: nlohmann keeps the last of two equal keys without a word, and a world
// file with a repeated key is almost certainly a mistake. (json::parse with a
// callback could check that too, but it rescans the enclosing array after every
// object it ends, which makes a world of many interfaces quadratic to read.)
class WorldDocument final : public nlohmann::json_sax<json> {
  public:
    json& Root() { return root_; }

    bool null() override { return Add(json(nullptr)); }
    bool boolean(bool value) override { return Add(json(value)); }
    bool number_integer(number_integer_t value) override { return Add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Add(json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return Add(json(value));
    }
    bool string(string_t& value) override { return Add(json(std::move(value))); }
    bool binary(binary_t& value) override { return Add(json::binary(std::move(value))); }

    bool start_object(std::size_t /*elements*/) override { return Open(json::object()); }
    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        if (frame.value->contains(key)) {
            Fail(ChildPath(PathOfTop(), key), "key appears twice in the same object");
        }
        frame.key = std::move(key);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t /*elements*/) override { return Open(json::array()); }
    bool end_array() override { return Close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& error) override {
        // Drop nlohmann's "[json.exception.parse_error.101] " prefix; keep the position.
        std::string what = error.what();
        if (const auto end = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            what.erase(0, end + 2);
        }
        throw WorldError("not valid JSON: " + what);
    }

  private:
    // An object or array being filled; `key` is the member the next value is for.
    struct Frame {
        json* value;
        std::string key;
    };

    json* Place(json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *frames_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& member = parent[frames_.back().key];
        member = std::move(value);
        return &member;
    }

    bool Add(json value) {
        Place(std::move(value));
        return true;
    }

    // A container stays where Place put it while it is open: only its own
    // members are added in the meantime.
    bool Open(json container) {
        frames_.push_back(Frame{Place(std::move(container)), {}});
        return true;
    }

    bool Close() {
        frames_.pop_back();
        return true;
    }

    std::string PathOfTop() const {
        std::string path = "$";
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            path = frame.value->is_object() ? ChildPath(path, frame.key)
                                            : IndexPath(path, frame.value->size() - 1);
        }
        return path;
    }

    json root_;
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
    WorldDocument document;
    json::sax_parse(jsonText.begin(), jsonText.end(), &document);
    return ReadWorld(document.Root());
}

World LoadWorldFile(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw WorldError("cannot open the file: " + std::string(std::strerror(errno)));
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        throw WorldError("cannot read the file");
    }
    return ParseWorld(contents.str());
}

}  // namespace velkaro::simrunner
