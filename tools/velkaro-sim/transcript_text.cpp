#include "transcript_text.h"

#include <array>
#include <cstddef>

namespace velkaro::simrunner {

namespace {

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The text between bars, each byte that `hidden` picks written as <XX>.
template <typename Hidden>
std::string QuotedWith(std::string_view text, Hidden hidden) {
    std::string shown = "|";
    for (const char c : text) {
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

// Between bars, so blank lines and trailing blanks stay visible. Control characters
// (a NUL left in a path, a stray line break) would be invisible or break the
// one-record-per-line layout, so they become <XX>.
std::string Quoted(std::string_view text) {
    return QuotedWith(text, [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; });
}

// Raw bytes, not text: anything outside printable ASCII becomes <XX>.
std::string QuotedBytes(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return QuotedWith(text, [](unsigned char byte) { return byte < 0x20 || byte >= 0x7F; });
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

}  // namespace velkaro::simrunner
