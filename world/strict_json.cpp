#include "world/strict_json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace velkaro::worlds {

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& path, const std::string& problem) {
    throw JsonError(path + ": " + problem);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPunctuation(char c) { return std::string_view("{}[]:,").find(c) != std::string_view::npos; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What stopped the parser inside a string that begins at `start`, the byte at `at`
// (or the end of the text) being the one it could not take.
enum class StringEnd { Complete, NoClosingQuote, ControlCharacter, NotUtf8, BadEscape };

StringEnd WhereTheStringStopped(std::string_view text, std::size_t start, std::size_t at) {
    enum class State { Plain, AfterBackslash, InUnicodeEscape, InUtf8Sequence };
    State state = State::Plain;
    int pending = 0;  // hex digits of \uXXXX, or continuation bytes of UTF-8, still to come
    // The last \uXXXX was the first half of a UTF-16 surrogate pair, which only the
    // second half's escape may follow.
    bool firstHalf = false;
    for (std::size_t i = start + 1; i < at; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (state) {
            case State::Plain:
                if (byte == '\\') {
                    state = State::AfterBackslash;
                } else if (byte >= 0xC0) {
                    state = State::InUtf8Sequence;
                    pending = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
                }
                break;
            case State::AfterBackslash:
                state = byte == 'u' ? State::InUnicodeEscape : State::Plain;
                pending = 4;
                break;
            case State::InUnicodeEscape:
                if (--pending == 0) {
                    state = State::Plain;
                    unsigned unit = 0;
                    std::from_chars(text.data() + i - 3, text.data() + i + 1, unit, 16);
                    firstHalf = unit >= 0xD800 && unit < 0xDC00;
                }
                break;
            case State::InUtf8Sequence:
                if (--pending == 0) {
                    state = State::Plain;
                }
                break;
        }
    }
    if (state == State::AfterBackslash || state == State::InUnicodeEscape || firstHalf) {
        return StringEnd::BadEscape;
    }
    if (state == State::InUtf8Sequence) {
        return StringEnd::NotUtf8;
    }
    if (at >= text.size()) {
        return StringEnd::NoClosingQuote;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"') {
        return StringEnd::Complete;
    }
    if (byte < 0x20) {
        return StringEnd::ControlCharacter;
    }
    // A byte that begins no UTF-8 character; or, after a first half of a UTF-16
    // surrogate pair, anything but the second half's escape.
    return byte >= 0x80 ? StringEnd::NotUtf8 : StringEnd::BadEscape;
}

// Where the parser stopped, and what it wanted there.
struct Stop {
    std::size_t at;          // the last byte it read; the text's size at its end
    std::size_t tokenStart;  // where the token it stopped in begins
    bool endOfText = false;  // the whole value had been read
    std::string_view expected;
};

// Says what is wrong where the parser stopped. Only the text and where the reading
// stood decide it, never the library's wording.
std::string SyntaxProblem(std::string_view text, const Stop& stop) {
    const std::size_t at = stop.at;
    if (at < kByteOrderMark.size() && text.front() == kByteOrderMark.front()) {
        return "the text is not valid UTF-8";  // a byte-order mark broken off
    }
    const std::size_t start = stop.tokenStart;
    const char first = start < text.size() ? text[start] : '\0';
    const std::string_view token = text.substr(start, std::min(at + 1, text.size()) - start);
    std::string found;
    if (first == '"') {
        switch (WhereTheStringStopped(text, start, at)) {
            case StringEnd::NotUtf8:
                return "the text is not valid UTF-8";
            case StringEnd::ControlCharacter:
                return "a string holds a raw control character; write it as \\u00XX";
            case StringEnd::NoClosingQuote:
                return "a string has no closing quote";
            case StringEnd::BadEscape:
                return "a string holds an invalid escape sequence";
            case StringEnd::Complete:
                found = "a string";
                break;
        }
    }
    if (stop.endOfText) {
        return "more text follows the JSON value";
    }
    if (first == '\0') {
        return "the text ends before the JSON value is complete";
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
        // A number that is complete ends in a digit; a bad one where it went wrong.
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return "a number is not written as JSON writes numbers";
        }
        found = "a number";
    } else if (IsPunctuation(first)) {
        found = "'" + std::string(1, first) + "'";
    } else if (token == "true" || token == "false" || token == "null") {
        found = token;
    } else if (found.empty()) {
        return "an unknown word; a JSON value is an object, an array, a string, a number, "
               "true, false or null";
    }
    return "found " + found + " where " + std::string(stop.expected) + " belongs";
}

// The text as the parser reads it, byte by byte, counting what it has read, so
// that the builder knows where each value ended.
class CountingReader {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingReader(const char* at, std::size_t* read) : at_(at), read_(read) {}
    reference operator*() const { return *at_; }
    CountingReader& operator++() {
        ++at_;
        ++*read_;
        return *this;
    }
    CountingReader operator++(int) {
        CountingReader before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingReader& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    std::size_t* read_;
};

// Builds the library's document from the parser's events. The library parses
// without recursion, and this handler keeps it that way: it checks for repeated
// keys as it goes, refuses depth beyond what any world needs before anything
// recursive could see it, and turns every error into the runner's own message with
// the JSON path where it happened.
class DocumentBuilder : public json::json_sax_t {
  public:
    explicit DocumentBuilder(std::string_view text)
        : text_(text),
          valueEnd_(text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size()
                                                                            : 0) {}

    // Counts the bytes the parser reads from `text`.
    CountingReader Begin() { return {text_.data(), &read_}; }
    CountingReader End() { return {text_.data() + text_.size(), &read_}; }

    json Take() { return std::move(root_); }

    bool null() override { return Add(nullptr); }
    bool boolean(bool value) override { return Add(value); }
    bool number_integer(number_integer_t value) override {
        NumberRead();
        // "-0" arrives as a signed zero; it is the non-negative integer 0.
        return value >= 0 ? Add(static_cast<number_unsigned_t>(value)) : Add(value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        NumberRead();
        return Add(value);
    }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        NumberRead();
        return Add(value);
    }
    bool string(string_t& value) override { return Add(std::move(value)); }
    bool binary(binary_t& /*value*/) override {
        // Only binary formats have binary values; JSON text never does.
        throw JsonError("the world cannot be read (a binary value)");
    }

    bool start_object(std::size_t /*elements*/) override { return Open(json::object()); }
    bool start_array(std::size_t /*elements*/) override { return Open(json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        auto& members = frame.container->get_ref<json::object_t&>();
        const auto [member, added] = members.emplace(name, nullptr);
        if (!added) {
            Fail(ChildPathText(PathOf(frames_.size() - 1), name),
                 "key appears twice in the same object");
        }
        frame.key = &member->first;
        frame.slot = &member->second;
        valueEnd_ = read_;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) override {
        const std::string where = frames_.empty() ? std::string("$") : PathOfNextValue();
        if (error.id == kNumberOutOfRange) {
            // The position is just past the number; name where it starts.
            const std::size_t start = position - std::min(position, token.size()) + 1;
            Fail(where, "the number " + Printable(token) + " (" + LineAndColumn(start) +
                            ") is out of range; no value of a world needs more than 20 digits");
        }
        Fail(where, "not valid JSON at " + LineAndColumn(position) + ": " +
                        SyntaxProblem(text_, StopAt(position)));
    }

  private:
    // nlohmann's out_of_range.406: a number beyond the range of a double.
    static constexpr int kNumberOutOfRange = 406;

    struct Frame {
        json* container;
        const std::string* key = nullptr;  // objects: the key read last
        json* slot = nullptr;              // objects: where its value goes, until it came
    };

    json* Place(json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            haveRoot_ = true;
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.container->is_object()) {
            json* placed = frame.slot;
            *placed = std::move(value);
            frame.slot = nullptr;
            return placed;
        }
        frame.container->push_back(std::move(value));
        return &frame.container->back();
    }

    bool Add(json value) {
        Place(std::move(value));
        if (!numberRead_) {
            valueEnd_ = read_;
        }
        numberRead_ = false;
        return true;
    }

    // The parser reads one byte past a number to see that it ended, unless the text
    // ended there.
    void NumberRead() {
        valueEnd_ = read_ < text_.size() || !IsDigit(text_[read_ - 1]) ? read_ - 1 : read_;
        numberRead_ = true;
    }

    bool Open(json container) {
        if (frames_.size() >= kMaxJsonDepth) {
            Fail(PathOfNextValue(), "nested deeper than " + std::to_string(kMaxJsonDepth) +
                                        " levels; a world has at most six");
        }
        frames_.push_back(Frame{Place(std::move(container))});
        valueEnd_ = read_;
        return true;
    }

    bool Close() {
        frames_.pop_back();
        valueEnd_ = read_;
        return true;
    }

    // The path of the container at frames_[level].
    std::string PathOf(std::size_t level) const {
        std::string path = "$";
        for (std::size_t i = 0; i < level; ++i) {
            const Frame& frame = frames_[i];
            path = frame.container->is_object() ? ChildPathText(path, *frame.key)
                                                : IndexPathText(path, frame.container->size() - 1);
        }
        return path;
    }

    // The path of the value being read in the innermost open container.
    std::string PathOfNextValue() const {
        const Frame& frame = frames_.back();
        const std::string path = PathOf(frames_.size() - 1);
        if (frame.container->is_object()) {
            return frame.slot != nullptr ? ChildPathText(path, *frame.key) : path;
        }
        return IndexPathText(path, frame.container->size());
    }

    // Where the parser stopped (`position` is the count of bytes it had read) and
    // what it wanted there: the token it stopped in follows the last value or key
    // it took, and a ',' or ':' between them, the mark before the token, tells a
    // fresh place for a value or key from one right after another.
    Stop StopAt(std::size_t position) const {
        Stop stop{position == 0 ? 0 : position - 1, valueEnd_, false, {}};
        const auto skipBlanks = [&](std::size_t i) {
            while (i < text_.size() && IsBlank(text_[i])) {
                ++i;
            }
            return i;
        };
        std::size_t start = skipBlanks(valueEnd_);
        char previous = valueEnd_ > 0 ? text_[valueEnd_ - 1] : '\0';
        if (start < stop.at && (text_[start] == ',' || text_[start] == ':')) {
            previous = text_[start];
            start = skipBlanks(start + 1);
        }
        // A number read to the text's last byte may have had that byte only as the
        // one past its end.
        stop.tokenStart = std::min(start, stop.at);
        if (frames_.empty()) {
            stop.endOfText = haveRoot_;
            stop.expected = "a JSON value";
            return stop;
        }
        const Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            stop.expected = previous == '[' || previous == ',' ? "a JSON value" : "',' or ']'";
        } else if (frame.slot != nullptr) {
            stop.expected = previous == ':' ? "a JSON value" : "':' after the key";
        } else {
            stop.expected =
                previous == '{' || previous == ',' ? "a key in double quotes" : "',' or '}'";
        }
        return stop;
    }

    std::string LineAndColumn(std::size_t position) const {
        const std::string_view before = text_.substr(0, std::min(position, text_.size()));
        const auto line = 1 + std::count(before.begin(), before.end(), '\n');
        const auto lineStart = before.rfind('\n');
        const std::size_t column =
            lineStart == std::string_view::npos ? before.size() : before.size() - lineStart - 1;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    std::string_view text_;
    std::size_t read_ = 0;      // bytes the parser has read
    std::size_t valueEnd_ = 0;  // where the last value or key it took ended
    bool numberRead_ = false;
    std::vector<Frame> frames_;
    json root_;
    bool haveRoot_ = false;
};

}  // namespace

void Fail(const JsonPath& path, const std::string& problem) {
    throw JsonError(path.Text() + ": " + problem);
}

std::string Describe(const json& found) {
    std::string shown = found.dump(-1, ' ', true, json::error_handler_t::replace);
    constexpr std::size_t kMaxShown = 40;
    if (shown.size() > kMaxShown) {
        shown = shown.substr(0, kMaxShown - 3) + "...";
    }
    return std::string(found.type_name()) + " " + shown;
}

const json* Member(const json& object, std::string_view name) {
    const auto member = object.find(name);
    return member != object.end() ? &*member : nullptr;
}

void ExpectObject(const json& value, const JsonPath& path, std::span<const std::string_view> keys) {
    if (!value.is_object()) {
        Fail(path, "expected an object, found " + Describe(value));
    }
    // The library keeps an object's members in the order of their keys' bytes.
    for (const auto& member : value.items()) {
        const std::string& key = member.key();
        if (key == "comment") {
            if (!member.value().is_string()) {
                Fail(path.Child(key), "expected a string, found " + Describe(member.value()));
            }
        } else if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            std::string allowed;
            for (const auto name : keys) {
                allowed += std::string(name) + ", ";
            }
            Fail(path.Child(key), "unknown key (allowed here: " + allowed + "comment)");
        }
    }
}

std::string ReadFileText(const std::string& fileName, std::string_view what) {
    std::error_code status;
    if (std::filesystem::is_directory(fileName, status)) {
        throw JsonError("is a directory, not a " + std::string(what) + " file");
    }
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw JsonError("cannot open the file: " + std::string(std::strerror(errno)));
    }
    // Read in pieces, so that a file larger than any world is refused once it has
    // passed the limit, whatever it is (a device, a pipe, a growing file).
    std::string contents;
    std::array<char, 1U << 16U> piece{};
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) ||
           file.gcount() > 0) {
        contents.append(piece.data(), static_cast<std::size_t>(file.gcount()));
        if (contents.size() > kMaxJsonFileBytes) {
            throw JsonError("the file is larger than a " + std::string(what) + " may be (at most " +
                            std::to_string(kMaxJsonFileBytes) + " bytes)");
        }
    }
    if (file.bad()) {
        throw JsonError("cannot read the file");
    }
    return contents;
}

json ReadJsonDocument(std::string_view text) {
    DocumentBuilder builder(text);
    json::sax_parse(builder.Begin(), builder.End(), &builder);
    return builder.Take();
}

}  // namespace velkaro::worlds
