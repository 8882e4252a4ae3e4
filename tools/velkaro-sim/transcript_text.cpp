#include "transcript_text.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace velkaro::simrunner {

namespace {
constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Appends the text between bars, each byte that `findHidden` finds written as
// <XX>. The runs in between are copied whole: most lines are long plain paths.
template <typename FindHidden>
void AppendQuotedWith(std::string& shown, std::string_view text, FindHidden findHidden) {
    shown += '|';
    std::size_t plainFrom = 0;
    for (std::size_t i = findHidden(text, 0); i < text.size(); i = findHidden(text, i + 1)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        shown.append(text, plainFrom, i - plainFrom);
        shown += '<';
        shown += kHexDigits[static_cast<std::size_t>(byte >> 4U)];
        shown += kHexDigits[static_cast<std::size_t>(byte & 0xFU)];
        shown += '>';
        plainFrom = i + 1;
    }
    shown.append(text, plainFrom);
    shown += '|';
}

template <typename FindHidden>
std::string QuotedWith(std::string_view text, FindHidden findHidden) {
    std::string shown;
    shown.reserve(text.size() + 2);
    AppendQuotedWith(shown, text, findHidden);
    return shown;
}

// Control characters (a NUL left in a path, a stray line break) would be
// invisible or break the one-record-per-line layout.
bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The first control character at or after `from`, or text.size(). A large world's
// transcript is megabytes of plain text, so eight bytes are looked at together:
// a word holds a byte below 0x20 exactly when (word - 0x20 in each byte) & ~word
// leaves a high bit set, and a byte 0x7F exactly when the same test for a zero
// byte finds one in word ^ 0x7F7F...
std::size_t FindControl(std::string_view text, std::size_t from) {
    constexpr std::uint64_t kEachByte = 0x0101010101010101U;
    constexpr std::uint64_t kHighBits = kEachByte * 0x80U;
    std::size_t i = from;
    for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        const std::uint64_t belowSpace = (word - kEachByte * 0x20U) & ~word & kHighBits;
        const std::uint64_t del = word ^ (kEachByte * 0x7FU);
        const std::uint64_t isDel = (del - kEachByte) & ~del & kHighBits;
        if ((belowSpace | isDel) != 0) {
            break;
        }
    }
    for (; i < text.size(); ++i) {
        if (IsControl(static_cast<unsigned char>(text[i]))) {
            return i;
        }
    }
    return text.size();
}

// Raw bytes, not text: anything outside printable ASCII.
std::size_t FindNotPrintable(std::string_view bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte >= 0x7F) {
            return i;
        }
    }
    return bytes.size();
}

}  // namespace

std::string HexByte(std::uint8_t byte) {
    return {kHexDigits[static_cast<std::size_t>(byte >> 4U)],
            kHexDigits[static_cast<std::size_t>(byte & 0xFU)]};
}

std::string Hex(std::uint64_t value) {
    if (value == 0) {
        return "0x0";
    }
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), kHexDigits[static_cast<std::size_t>(value & 0xFU)]);
        value >>= 4U;
    }
    return "0x" + digits;
}

// Between bars, so blank lines and trailing blanks stay visible; control
// characters become <XX>.
std::string Quoted(std::string_view text) { return QuotedWith(text, FindControl); }

void AppendQuoted(std::string& line, std::string_view text) {
    AppendQuotedWith(line, text, FindControl);
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return QuotedWith(text, FindNotPrintable);
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return "(none)";
    }
    std::string shown;
    for (const auto byte : bytes) {
        if (!shown.empty()) {
            shown += ' ';
        }
        shown += HexByte(byte);
    }
    return shown;
}

void AppendNumber(std::string& line, std::uint64_t number) {
    std::array<char, 20> digits{};  // 2^64 - 1 has 20
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    line.append(digits.data(), end);
}

void LineBatch::EndLine() {
    pending_ += '\n';
    if (pending_.size() >= kPiece) {
        Flush();
    }
}

void LineBatch::Flush() {
    out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
}

}  // namespace velkaro::simrunner
