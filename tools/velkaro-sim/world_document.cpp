#include "world_document.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "world_file.h"
#include "world_path.h"

namespace velkaro::simrunner {

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
    throw WorldError(path + ": " + problem);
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

// Builds the tree from the parser's events. The library parses without
// recursion, and this handler keeps it that way: it checks for repeated keys as
// it goes, refuses depth beyond what any world needs, before anything recursive
// could see it, and turns every error into the runner's own message with the
// JSON path where it happened.
class TreeBuilder : public json::json_sax_t {
  public:
    TreeBuilder(std::pmr::memory_resource& arena, std::string_view text, std::string_view streamed,
                const ElementSink& sink)
        : document_(arena), text_(text), streamed_(streamed), sink_(sink) {}

    const JsonValue* Root() const { return root_; }

    bool null() override { return Add(JsonValue{}); }
    bool boolean(bool value) override {
        JsonValue added = Of(JsonValue::Kind::Boolean);
        added.boolean = value;
        return Add(added);
    }
    bool number_integer(number_integer_t value) override {
        // "-0" arrives as a signed zero; it is the non-negative integer 0.
        if (value >= 0) {
            return number_unsigned(static_cast<number_unsigned_t>(value));
        }
        JsonValue added = Of(JsonValue::Kind::Integer);
        added.integer = value;
        return Add(added);
    }
    bool number_unsigned(number_unsigned_t value) override {
        JsonValue added = Of(JsonValue::Kind::Unsigned);
        added.unsignedNumber = value;
        return Add(added);
    }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        JsonValue added = Of(JsonValue::Kind::Float);
        added.floating = value;
        return Add(added);
    }
    bool string(string_t& value) override {
        JsonValue added = Of(JsonValue::Kind::String);
        added.string = Keep(value);
        return Add(added);
    }
    bool binary(binary_t& /*value*/) override {
        // Only binary formats have binary values; JSON text never does.
        throw WorldError("the world cannot be read (a binary value)");
    }

    bool start_object(std::size_t /*elements*/) override {
        return Open(Of(JsonValue::Kind::Object));
    }
    bool start_array(std::size_t /*elements*/) override { return Open(Of(JsonValue::Kind::Array)); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        // Kept first: the key set holds it, and the parser reuses its buffer.
        const std::string_view kept = Keep(name);
        if (RepeatsKey(frame, kept)) {
            Fail(ChildPathText(PathOf(frames_.size() - 1), name),
                 "key appears twice in the same object");
        }
        frame.key = kept;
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
    // Objects of a world have a handful of keys, which a scan checks for a repeat
    // fastest; a longer object gets a set, so that the check stays linear.
    static constexpr std::size_t kKeysScanned = 16;

    static JsonValue Of(JsonValue::Kind kind) {
        JsonValue value;
        value.kind = kind;
        return value;
    }

    struct Frame {
        JsonValue* container;
        JsonValue* last;                  // its member or element placed last
        std::set<std::string_view> keys;  // once the object has kKeysScanned keys
        std::string_view key;
        bool awaitingValue = false;
        bool streamed = false;  // its elements go to the sink
    };

    // A copy of the text in the arena, which outlives the parser's buffer.
    std::string_view Keep(const std::string& text) {
        if (text.empty()) {
            return {};
        }
        auto* copy = static_cast<char*>(arena_->allocate(text.size(), 1));
        std::memcpy(copy, text.data(), text.size());
        return {copy, text.size()};
    }

    bool RepeatsKey(Frame& frame, std::string_view name) {
        if (frame.container->size < kKeysScanned) {
            for (const JsonValue& member : frame.container->Items()) {
                if (member.key == name) {
                    return true;
                }
            }
            return false;
        }
        if (frame.keys.empty()) {
            for (const JsonValue& member : frame.container->Items()) {
                frame.keys.insert(member.key);
            }
        }
        return !frame.keys.insert(name).second;
    }

    JsonValue* Place(const JsonValue& value) {
        if (StreamedOnTop()) {
            arena_ = &element_;  // for the element and everything in it
        }
        auto* placed =
            static_cast<JsonValue*>(arena_->allocate(sizeof(JsonValue), alignof(JsonValue)));
        new (placed) JsonValue(value);
        if (frames_.empty()) {
            root_ = placed;
            return placed;
        }
        Frame& frame = frames_.back();
        JsonValue& container = *frame.container;
        if (frame.streamed) {
            ++container.size;
            return placed;
        }
        if (container.IsObject()) {
            placed->key = frame.key;
            frame.awaitingValue = false;
        }
        (frame.last != nullptr ? frame.last->next : container.first) = placed;
        frame.last = placed;
        ++container.size;
        return placed;
    }

    bool Add(const JsonValue& value) {
        const JsonValue* placed = Place(value);
        if (StreamedOnTop()) {
            HandOver(*placed);
        }
        return true;
    }

    bool StreamedOnTop() const { return !frames_.empty() && frames_.back().streamed; }

    // Whether a container about to open is the streamed array.
    bool OpensStreamed(const JsonValue& container) const {
        return frames_.size() == 1 && frames_.front().container->IsObject() &&
               container.IsArray() && frames_.front().key == streamed_;
    }

    // An element of the streamed array is complete.
    void HandOver(const JsonValue& element) {
        sink_(element, frames_.back().container->size - 1);
        element_.release();
        arena_ = &document_;
    }

    bool Open(const JsonValue& container) {
        if (frames_.size() >= kMaxWorldDepth) {
            Fail(PathOfNextValue(), "nested deeper than " + std::to_string(kMaxWorldDepth) +
                                        " levels; a world has at most six");
        }
        const bool streamed = OpensStreamed(container);
        frames_.push_back(Frame{Place(container), nullptr, {}, {}, false, streamed});
        return true;
    }

    bool Close() {
        const JsonValue* closed = frames_.back().container;
        frames_.pop_back();
        if (StreamedOnTop()) {
            HandOver(*closed);
        }
        return true;
    }

    // The path of the container at frames_[level].
    std::string PathOf(std::size_t level) const {
        std::string path = "$";
        for (std::size_t i = 0; i < level; ++i) {
            const Frame& frame = frames_[i];
            path = frame.container->IsObject() ? ChildPathText(path, frame.key)
                                               : IndexPathText(path, frame.container->size - 1);
        }
        return path;
    }

    // The path of the value being read in the innermost open container.
    std::string PathOfNextValue() const {
        const Frame& frame = frames_.back();
        const std::string path = PathOf(frames_.size() - 1);
        if (frame.container->IsObject()) {
            return frame.awaitingValue ? ChildPathText(path, frame.key) : path;
        }
        return IndexPathText(path, frame.container->size);
    }

    std::string LineAndColumn(std::size_t position) const {
        const std::string_view before = text_.substr(0, std::min(position, text_.size()));
        const auto line = 1 + std::count(before.begin(), before.end(), '\n');
        const auto lineStart = before.rfind('\n');
        const std::size_t column =
            lineStart == std::string_view::npos ? before.size() : before.size() - lineStart - 1;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    std::pmr::memory_resource& document_;
    // Where the values being read go: the document's arena, or the element's
    // while an element of the streamed array is read.
    std::pmr::memory_resource* arena_ = &document_;
    // An element of a world's interfaces fits here; a larger one borrows more.
    std::array<std::byte, 4096> elementStart_{};
    std::pmr::monotonic_buffer_resource element_{elementStart_.data(), elementStart_.size()};
    std::string_view text_;
    std::string_view streamed_;
    const ElementSink& sink_;
    std::vector<Frame> frames_;
    JsonValue* root_ = nullptr;
};

}  // namespace

const JsonValue* JsonValue::Member(std::string_view name) const {
    for (const JsonValue& member : Items()) {
        if (member.key == name) {
            return &member;
        }
    }
    return nullptr;
}

json JsonValue::ToJson() const {
    switch (kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Boolean:
            return boolean;
        case Kind::Integer:
            return integer;
        case Kind::Unsigned:
            return unsignedNumber;
        case Kind::Float:
            return floating;
        case Kind::String:
            return std::string(string);
        case Kind::Object: {
            json object = json::object();
            for (const JsonValue& member : Items()) {
                object.emplace(std::string(member.key), member.ToJson());
            }
            return object;
        }
        case Kind::Array: {
            json array = json::array();
            for (const JsonValue& element : Items()) {
                array.push_back(element.ToJson());
            }
            return array;
        }
    }
    return nullptr;
}

WorldDocument::WorldDocument(std::string_view text, std::string_view streamed,
                             const ElementSink& sink) {
    TreeBuilder builder(arena_, text, streamed, sink);
    json::sax_parse(text.begin(), text.end(), &builder);
    root_ = builder.Root();
}

}  // namespace velkaro::simrunner
